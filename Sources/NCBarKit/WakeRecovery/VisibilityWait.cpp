/*
 * Decides when a visibility change has finished or run out of time, and polls until then.
 * VisibilitySettling keeps the deadlines, and VisibilityWait::start() asks it once directly and
 * then from a repeating timer.
 */
#include "NCBarKit/WakeRecovery/VisibilityWait.h"

#include <memory>

namespace wexlo {

bool VisibilitySettling::over(Progress progress, Scheduler::TimePoint now) {
    if (progress == Progress::complete) {
        if (!reachedAt_) reachedAt_ = now;
        return true;
    }
    if (progress == Progress::reached && !reachedAt_) {
        reachedAt_ = now;
    }
    // Counted from the first time the devices were reached, not from the start. Running out of
    // this limit still leaves reached() true.
    if (reachedAt_) {
        return now - *reachedAt_ >= WexloDeviceVisibility::streamsLimit;
    }
    return now - start_ >= WexloDeviceVisibility::devicesLimit;
}

void VisibilityWait::start(Scheduler& scheduler, bool visible, ProgressProbe probe,
                           std::function<void(bool reached)> done) {
    timer_.cancel();
    const auto progress = [probe, visible] {
        return probe ? probe(visible) : WexloDeviceVisibility::Progress::complete;
    };
    // Shared, because std::function may copy its captures and the polls must see one state.
    auto settling = std::make_shared<VisibilitySettling>(scheduler.now());
    if (settling->over(progress(), scheduler.now())) {
        done(settling->reached());
        return;
    }
    timer_ = scheduler.every(VisibilitySettling::poll, [this, &scheduler, progress, settling, done = std::move(done)] {
        if (!settling->over(progress(), scheduler.now())) return;
        timer_.cancel();
        // `done` may start the next wait on this object, which replaces this timer's work.
        const auto finish = done;
        finish(settling->reached());
    });
}

}  // namespace wexlo
