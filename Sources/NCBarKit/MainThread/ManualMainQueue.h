#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "AudioHAL/DispatchQueue.h"

namespace wexlo {

// The main queue of tests: work posted from any thread waits until the thread that created the
// queue (the test's main thread) runs it with `runPending` or `runUntil`.
class ManualMainQueue final : public hal::DispatchQueue {
public:
    ManualMainQueue();

    void async(std::function<void()> work) override;
    bool isCurrent() const override;
    const std::string& label() const override { return label_; }

    // Runs posted work, including work posted meanwhile, until none is left; returns how much ran.
    size_t runPending();
    // Runs posted work as it arrives until `done()` holds or `timeout` has passed; returns
    // `done()`. For waiting on other threads' deliveries, not for measuring time.
    bool runUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout);

private:
    const std::string label_ = "main";
    const std::thread::id owner_;
    std::mutex mutex_;
    std::condition_variable posted_;
    std::deque<std::function<void()>> pending_;
};

}  // namespace wexlo
