#pragma once

#include <functional>
#include <optional>

#include "NCBarKit/MainThread/ScheduledTask.h"
#include "NCBarKit/MainThread/Scheduler.h"
#include "NCCore/Devices/WexloDeviceVisibility.h"

namespace wexlo {

// Follows one requested visibility change on the main thread: the audio system carries it out on
// its own thread while the event loop keeps running, and the change is looked at again on each
// poll. The devices get `devicesLimit` to appear or go; once shown, streams get `streamsLimit` to
// return. The outcome is whether the devices appeared or went in time.
class VisibilitySettling {
public:
    using Progress = WexloDeviceVisibility::Progress;
    static constexpr Scheduler::Duration poll = std::chrono::milliseconds(20);

    explicit VisibilitySettling(Scheduler::TimePoint start) : start_(start) {}

    // True once the wait is over; `reached()` then gives the outcome.
    bool over(Progress progress, Scheduler::TimePoint now);
    bool reached() const { return reachedAt_.has_value(); }

private:
    Scheduler::TimePoint start_;
    std::optional<Scheduler::TimePoint> reachedAt_;
};

// The same as a timer: `done(reached)` runs once the change is over, at once (inside `start`)
// when it already is. Cancelled by `cancel`, by a later `start` and by destruction. Main thread only.
class VisibilityWait {
public:
    using ProgressProbe = std::function<WexloDeviceVisibility::Progress(bool visible)>;

    VisibilityWait() = default;
    VisibilityWait(const VisibilityWait&) = delete;
    VisibilityWait& operator=(const VisibilityWait&) = delete;

    // An empty probe counts every change as complete at once.
    void start(Scheduler& scheduler, bool visible, ProgressProbe probe, std::function<void(bool reached)> done);
    void cancel() { timer_.cancel(); }
    bool isWaiting() const { return timer_.isPending(); }

private:
    ScheduledTask timer_;
};

}  // namespace wexlo
