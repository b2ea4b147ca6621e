#include "NCBarKit/MainThread/ScheduledTask.h"

namespace wexlo {

void ScheduledTask::cancel() {
    const auto state = state_.lock();
    state_.reset();
    if (!state || !state->active) {
        return;
    }
    state->active = false;
    // The closure may hold the last references to objects; let them go now unless the task is
    // the caller (its closure is executing).
    if (!state->running) {
        state->work = nullptr;
    }
}

bool ScheduledTask::isPending() const {
    const auto state = state_.lock();
    return state && state->active;
}

}  // namespace wexlo
