#pragma once

#include <memory>

#include "AudioHAL/ManualClock.h"
#include "NCBarKit/MainThread/Scheduler.h"
#include "NCBarKit/MainThread/TaskTimeline.h"

namespace wexlo {

// The scheduler of tests: time is the shared manual clock, and advancing that clock runs the due
// tasks on the advancing thread, each at its own deadline. Use it from that thread only.
class ManualScheduler final : public Scheduler, private hal::ManualClockClient {
public:
    explicit ManualScheduler(std::shared_ptr<hal::ManualClock> clock);
    ~ManualScheduler() override;

    ManualScheduler(const ManualScheduler&) = delete;
    ManualScheduler& operator=(const ManualScheduler&) = delete;

    TimePoint now() const override;
    [[nodiscard]] ScheduledTask after(Duration delay, std::function<void()> work) override;
    [[nodiscard]] ScheduledTask every(Duration interval, std::function<void()> work) override;

    const std::shared_ptr<hal::ManualClock>& clock() const { return clock_; }

private:
    std::optional<time_point> nextDeadline() override;
    void runDue(time_point now) override;

    const std::shared_ptr<hal::ManualClock> clock_;
    TaskTimeline timeline_;
};

}  // namespace wexlo
