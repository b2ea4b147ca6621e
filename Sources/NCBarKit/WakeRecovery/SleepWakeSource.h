#pragma once

#include <functional>

namespace wexlo {

// Tells the main thread when the machine is about to sleep and when it has woken.
class SleepWakeSource {
public:
    virtual ~SleepWakeSource() = default;
    // Starts delivering both events on the main thread; false when the platform cannot tell.
    // `willSleep` runs to its end before the machine is allowed to sleep.
    virtual bool observe(std::function<void()> willSleep, std::function<void()> didWake) = 0;
    virtual void stopObserving() = 0;
};

}  // namespace wexlo
