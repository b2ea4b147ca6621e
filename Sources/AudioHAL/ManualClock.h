#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <vector>

namespace wexlo::hal {

class SerialQueue;

// Time for queues that tests drive by hand. Delayed work on a queue that uses this clock becomes
// due only when `advance` moves the clock past its deadline; `advance` hands it to the queue
// before returning, so work submitted afterwards runs after it.
class ManualClock {
public:
    using time_point = std::chrono::steady_clock::time_point;

    time_point now() const;
    void advance(std::chrono::nanoseconds by);

private:
    friend class SerialQueue;
    void attach(SerialQueue* queue);
    void detach(SerialQueue* queue);

    mutable std::mutex mutex_;
    time_point now_{};
    std::vector<SerialQueue*> queues_;
};

}  // namespace wexlo::hal
