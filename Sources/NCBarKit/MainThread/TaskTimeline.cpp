#include "NCBarKit/MainThread/TaskTimeline.h"

#include <algorithm>

namespace wexlo {

ScheduledTask TaskTimeline::add(Scheduler::TimePoint now, Scheduler::Duration delay, Scheduler::Duration interval,
                                std::function<void()> work) {
    auto state = std::make_shared<ScheduledTask::State>();
    state->work = std::move(work);
    state->interval = interval;
    ScheduledTask handle{state};
    insert(now + std::max(delay, Scheduler::Duration::zero()), std::move(state));
    return handle;
}

void TaskTimeline::insert(Scheduler::TimePoint deadline, std::shared_ptr<ScheduledTask::State> state) {
    tasks_.emplace(Key{deadline, sequence_++}, std::move(state));
}

std::optional<Scheduler::TimePoint> TaskTimeline::nextDeadline() {
    while (!tasks_.empty() && !tasks_.begin()->second->active) {
        tasks_.erase(tasks_.begin());
    }
    if (tasks_.empty()) {
        return std::nullopt;
    }
    return tasks_.begin()->first.first;
}

void TaskTimeline::runDue(Scheduler::TimePoint now) {
    while (true) {
        const auto next = nextDeadline();
        if (!next || *next > now) {
            return;
        }
        const auto first = tasks_.begin();
        const Scheduler::TimePoint deadline = first->first.first;
        std::shared_ptr<ScheduledTask::State> state = std::move(first->second);
        tasks_.erase(first);
        if (state->interval > Scheduler::Duration::zero()) {
            // Re-armed before running so the tick may cancel its own timer.
            auto following = deadline + state->interval;
            if (following <= now) {
                following = now + state->interval;
            }
            insert(following, state);
        } else {
            state->active = false;  // a one-shot task is no longer pending once it runs
        }
        state->running = true;
        state->work();
        state->running = false;
        if (!state->active) {
            state->work = nullptr;
        }
    }
}

}  // namespace wexlo
