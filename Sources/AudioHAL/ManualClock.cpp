/*
 * Implements a clock that moves only when told to and runs timed work on the way. An advance goes
 * from deadline to deadline, letting a client work at each stop, and ends at its target; each move
 * also tells the attached queues the new time. One mutex guards the time and both lists.
 */
#include "AudioHAL/ManualClock.h"

#include <algorithm>

#include "AudioHAL/SerialQueue.h"

namespace wexlo::hal {

ManualClock::time_point ManualClock::now() const {
    std::lock_guard lock(mutex_);
    return now_;
}

void ManualClock::advance(std::chrono::nanoseconds by) {
    std::unique_lock lock(mutex_);
    const time_point target = now_ + by;
    while (true) {
        ManualClockClient* earliest = nullptr;
        time_point deadline{};
        // From 0, advancing by 100 ns with deadlines at 30 and 70 stops at 30, 70 and 100. On a
        // tie the client attached first goes first. runDue must clear or postpone its deadline, or
        // this loop picks it again without end.
        for (ManualClockClient* client : clients_) {
            const auto next = client->nextDeadline();
            if (next && *next <= target && (earliest == nullptr || *next < deadline)) {
                earliest = client;
                deadline = *next;
            }
        }
        if (earliest == nullptr) {
            break;
        }
        // An overdue deadline, or another thread's advance while the lock was released, must not
        // move time backwards.
        moveToLocked(std::max(now_, deadline));
        const time_point at = now_;
        // Client work may read the clock or post to the queues, which lock in the other order.
        lock.unlock();
        earliest->runDue(at);
        lock.lock();
    }
    moveToLocked(std::max(now_, target));
}

void ManualClock::moveToLocked(time_point when) {
    now_ = when;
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

void ManualClock::attach(ManualClockClient* client) {
    std::lock_guard lock(mutex_);
    clients_.push_back(client);
}

void ManualClock::detach(ManualClockClient* client) {
    std::lock_guard lock(mutex_);
    clients_.erase(std::remove(clients_.begin(), clients_.end(), client), clients_.end());
}

}  // namespace wexlo::hal
