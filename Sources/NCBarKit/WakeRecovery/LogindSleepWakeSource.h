#pragma once

#include <QDBusUnixFileDescriptor>
#include <QObject>

#include <cstdint>
#include <functional>

#include "NCBarKit/WakeRecovery/SleepWakeSource.h"

namespace wexlo {

// logind's PrepareForSleep on the system bus. A delay inhibitor is held while awake and let go
// once the will-sleep work has run, so that work finishes before the machine suspends. Create
// and use it on the main thread.
class LogindSleepWakeSource final : public QObject, public SleepWakeSource {
    Q_OBJECT

public:
    LogindSleepWakeSource();
    ~LogindSleepWakeSource() override;

    bool observe(std::function<void()> willSleep, std::function<void()> didWake) override;
    void stopObserving() override;

private slots:
    void prepareForSleep(bool sleeping);

private:
    void takeInhibitor();

    std::function<void()> willSleep_;
    std::function<void()> didWake_;
    QDBusUnixFileDescriptor inhibitor_;
    uint64_t inhibitGeneration_ = 0;
    bool connected_ = false;
    bool awake_ = true;
};

}  // namespace wexlo
