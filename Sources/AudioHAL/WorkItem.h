#pragma once

#include <atomic>
#include <functional>
#include <memory>

namespace wexlo::hal {

// A cancellable block of work. Cancelling before it starts keeps it from running; cancelling while
// it runs changes nothing for that run.
class WorkItem {
public:
    explicit WorkItem(std::function<void()> work) : work_(std::move(work)) {}

    static std::shared_ptr<WorkItem> make(std::function<void()> work) {
        return std::make_shared<WorkItem>(std::move(work));
    }

    void cancel() { cancelled_.store(true, std::memory_order_release); }
    bool isCancelled() const { return cancelled_.load(std::memory_order_acquire); }

    // Runs the work unless cancelled.
    void perform() {
        if (!isCancelled()) {
            work_();
        }
    }

private:
    std::function<void()> work_;
    std::atomic<bool> cancelled_{false};
};

}  // namespace wexlo::hal
