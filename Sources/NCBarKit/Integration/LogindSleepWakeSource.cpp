#include "NCBarKit/Integration/LogindSleepWakeSource.h"

#include <QDBusConnection>
#include <QDBusInterface>
#include <QDBusReply>

#include <atomic>
#include <cstdio>

namespace wexlo {
namespace {

const char* kService = "org.freedesktop.login1";
const char* kPath = "/org/freedesktop/login1";
const char* kManager = "org.freedesktop.login1.Manager";

}  // namespace

LogindSleepWakeSource::LogindSleepWakeSource() = default;

LogindSleepWakeSource::~LogindSleepWakeSource() { stopObserving(); }

bool LogindSleepWakeSource::observe(std::function<void()> willSleep, std::function<void()> didWake) {
    QDBusConnection bus = QDBusConnection::systemBus();
    if (!bus.isConnected() ||
        !bus.connect(kService, kPath, kManager, "PrepareForSleep", this, SLOT(prepareForSleep(bool)))) {
        static std::atomic<bool> warned{false};
        if (!warned.exchange(true)) {
            std::fprintf(stderr, "warning: no system bus to hear about sleep and wake; automatic recovery after "
                                 "sleep is off\n");
        }
        return false;
    }
    willSleep_ = std::move(willSleep);
    didWake_ = std::move(didWake);
    connected_ = true;
    takeInhibitor();
    return true;
}

void LogindSleepWakeSource::stopObserving() {
    if (!connected_) {
        return;
    }
    QDBusConnection::systemBus().disconnect(kService, kPath, kManager, "PrepareForSleep", this,
                                            SLOT(prepareForSleep(bool)));
    connected_ = false;
    inhibitor_ = QDBusUnixFileDescriptor();
    willSleep_ = nullptr;
    didWake_ = nullptr;
}

void LogindSleepWakeSource::takeInhibitor() {
    QDBusInterface manager(kService, kPath, kManager, QDBusConnection::systemBus());
    QDBusReply<QDBusUnixFileDescriptor> reply =
        manager.call("Inhibit", "sleep", "Wexlo", "Hide the virtual devices before sleep", "delay");
    // Without the inhibitor the machine may sleep before the devices are hidden; nothing else changes.
    inhibitor_ = reply.isValid() ? reply.value() : QDBusUnixFileDescriptor();
}

void LogindSleepWakeSource::prepareForSleep(bool sleeping) {
    if (!connected_) {
        return;
    }
    if (sleeping) {
        if (willSleep_) {
            willSleep_();
        }
        inhibitor_ = QDBusUnixFileDescriptor();  // closing it lets the suspend go on
    } else {
        takeInhibitor();
        if (didWake_) {
            didWake_();
        }
    }
}

}  // namespace wexlo
