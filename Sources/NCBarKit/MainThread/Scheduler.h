#pragma once

#include <chrono>
#include <functional>

#include "NCBarKit/MainThread/ScheduledTask.h"

namespace wexlo {

// Every sleep, timer and delayed task of the controllers goes through one of these, on the main
// thread, against a monotonic clock. Production runs on Qt timers; tests step a manual clock.
class Scheduler {
public:
    using Clock = std::chrono::steady_clock;
    using TimePoint = Clock::time_point;
    using Duration = std::chrono::nanoseconds;

    virtual ~Scheduler() = default;

    virtual TimePoint now() const = 0;
    // Runs `work` once, `delay` from now (a negative delay counts as zero). Tasks due at the same
    // moment run in the order they were scheduled. A sleep is the same call with the code after
    // the sleep as `work`: cancelling the handle ends the sleep and that code never runs.
    [[nodiscard]] virtual ScheduledTask after(Duration delay, std::function<void()> work) = 0;
    // Runs `work` every `interval` (which must be positive) until cancelled. Ticks that could
    // not be delivered in time are coalesced, not queued up.
    [[nodiscard]] virtual ScheduledTask every(Duration interval, std::function<void()> work) = 0;

    static Duration seconds(double value) {
        return std::chrono::duration_cast<Duration>(std::chrono::duration<double>(value));
    }
};

}  // namespace wexlo
