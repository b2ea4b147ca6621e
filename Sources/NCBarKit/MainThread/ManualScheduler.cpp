#include "NCBarKit/MainThread/ManualScheduler.h"

#include "AudioHAL/Precondition.h"

namespace wexlo {

ManualScheduler::ManualScheduler(std::shared_ptr<hal::ManualClock> clock) : clock_(std::move(clock)) {
    WEXLO_PRECONDITION(clock_ != nullptr, "a manual scheduler needs a clock");
    clock_->attach(this);
}

ManualScheduler::~ManualScheduler() { clock_->detach(this); }

Scheduler::TimePoint ManualScheduler::now() const { return clock_->now(); }

ScheduledTask ManualScheduler::after(Duration delay, std::function<void()> work) {
    return timeline_.add(now(), delay, Duration::zero(), std::move(work));
}

ScheduledTask ManualScheduler::every(Duration interval, std::function<void()> work) {
    WEXLO_PRECONDITION(interval > Duration::zero(), "a repeating timer needs a positive interval");
    return timeline_.add(now(), interval, interval, std::move(work));
}

std::optional<hal::ManualClockClient::time_point> ManualScheduler::nextDeadline() { return timeline_.nextDeadline(); }

void ManualScheduler::runDue(time_point now) { timeline_.runDue(now); }

}  // namespace wexlo
