#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <utility>

#include "NCBarKit/MainThread/Scheduler.h"

namespace wexlo {

// The deadline-ordered tasks behind both schedulers; the scheduler decides when `runDue` is
// called and with which time.
class TaskTimeline {
public:
    ScheduledTask add(Scheduler::TimePoint now, Scheduler::Duration delay, Scheduler::Duration interval,
                      std::function<void()> work);
    // Earliest deadline of a task that is still active.
    std::optional<Scheduler::TimePoint> nextDeadline();
    // Runs every task due at `now`, including those that become due while running.
    void runDue(Scheduler::TimePoint now);

private:
    using Key = std::pair<Scheduler::TimePoint, uint64_t>;
    void insert(Scheduler::TimePoint deadline, std::shared_ptr<ScheduledTask::State> state);

    std::map<Key, std::shared_ptr<ScheduledTask::State>> tasks_;
    uint64_t sequence_ = 0;
};

}  // namespace wexlo
