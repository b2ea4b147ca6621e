#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "NCCore/Pipeline/SendPipeline.h"

namespace wexlo::testing {

// Collects the device failures a pipeline reports, from whatever thread reports them.
class FailureLog {
public:
    SendPipeline::FailureHandler handler() {
        return [this](const DeviceFailure& failure) {
            std::lock_guard lock(mutex_);
            failures_.push_back(failure);
            changed_.notify_all();
        };
    }
    bool waitForFirst(std::chrono::milliseconds timeout = std::chrono::milliseconds(5000)) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return !failures_.empty(); });
    }
    std::vector<DeviceFailure> all() {
        std::lock_guard lock(mutex_);
        return failures_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<DeviceFailure> failures_;
};

}  // namespace wexlo::testing
