#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "NCCore/Support/SerialQueue.h"

namespace wexlo {

// Counts the calls of a parameterless callback from whichever thread makes them, and the label
// of the serial queue each ran on ("" off any queue).
class CallCounter {
public:
    std::function<void()> handler() {
        return [this] { record(); };
    }
    void record() {
        std::lock_guard lock(mutex_);
        const SerialQueue* queue = SerialQueue::current();
        queues_.push_back(queue ? queue->label() : std::string());
        changed_.notify_all();
    }
    int count() {
        std::lock_guard lock(mutex_);
        return static_cast<int>(queues_.size());
    }
    bool waitFor(int calls, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return static_cast<int>(queues_.size()) >= calls; });
    }
    std::vector<std::string> queues() {
        std::lock_guard lock(mutex_);
        return queues_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> queues_;
};

}  // namespace wexlo
