#include "AudioHAL/ManualClock.h"

#include <algorithm>

#include "AudioHAL/SerialQueue.h"

namespace wexlo::hal {

ManualClock::time_point ManualClock::now() const {
    std::lock_guard lock(mutex_);
    return now_;
}

void ManualClock::advance(std::chrono::nanoseconds by) {
    std::lock_guard lock(mutex_);
    now_ += by;
    // Queues detach under this lock before they go away, so every pointer here is alive.
    for (SerialQueue* queue : queues_) {
        queue->clockAdvanced(now_);
    }
}

void ManualClock::attach(SerialQueue* queue) {
    std::lock_guard lock(mutex_);
    queues_.push_back(queue);
}

void ManualClock::detach(SerialQueue* queue) {
    std::lock_guard lock(mutex_);
    queues_.erase(std::remove(queues_.begin(), queues_.end(), queue), queues_.end());
}

}  // namespace wexlo::hal
