/*
 * Turns logind's sleep signal into two callbacks and holds a delay inhibitor between sleeps.
 * observe() subscribes and asks for the first inhibitor; going to sleep runs the callback and then
 * closes the descriptor, and waking asks for a new one. The inhibitor arrives asynchronously, so
 * the flags and a generation number decide whether an answer is still wanted.
 */
#include "NCBarKit/WakeRecovery/LogindSleepWakeSource.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>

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
        // Shared by the whole process, so repeated attempts to observe print the warning once.
        static std::atomic<bool> warned{false};
        if (!warned.exchange(true)) {
            std::fprintf(stderr,
                         "warning: no system bus to hear about sleep and wake; automatic recovery after "
                         "sleep is off\n");
        }
        return false;
    }
    willSleep_ = std::move(willSleep);
    didWake_ = std::move(didWake);
    connected_ = true;
    // Set again here because an earlier observation may have ended during sleep, and an answer is
    // kept only while this is true.
    awake_ = true;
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
    QDBusMessage call = QDBusMessage::createMethodCall(kService, kPath, kManager, "Inhibit");
    call << QString("sleep") << QString("Wexlo") << QString("Hide the virtual devices before sleep")
         << QString("delay");
    // Asked without waiting: the main thread never blocks on the bus.
    auto* watcher = new QDBusPendingCallWatcher(QDBusConnection::systemBus().asyncCall(call), this);
    // Only the answer to the latest request is kept. If observe() sent request 1 and a wake sent
    // request 2, a late answer to 1 fails the comparison and is dropped.
    const uint64_t generation = ++inhibitGeneration_;
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this, generation](QDBusPendingCallWatcher* done) {
        QDBusPendingReply<QDBusUnixFileDescriptor> reply = *done;
        done->deleteLater();
        // Without the inhibitor the machine may sleep before the devices are hidden; nothing else
        // changes. An answer that arrives after sleep began or observing ended is let go at once.
        if (connected_ && awake_ && generation == inhibitGeneration_ && reply.isValid()) {
            inhibitor_ = reply.value();
        }
    });
}

void LogindSleepWakeSource::prepareForSleep(bool sleeping) {
    if (!connected_) {
        return;
    }
    if (sleeping) {
        awake_ = false;
        // Called directly, so the descriptor below is closed only after the callback has returned.
        if (willSleep_) {
            willSleep_();
        }
        inhibitor_ = QDBusUnixFileDescriptor();  // closing it lets the suspend go on
    } else {
        awake_ = true;
        // Asked for before the wake callback runs, so the request for the next sleep does not wait
        // for that work.
        takeInhibitor();
        if (didWake_) {
            didWake_();
        }
    }
}

}  // namespace wexlo
