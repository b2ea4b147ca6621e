#include "NCBarKit/MainThread/ManualMainQueue.h"

#include "AudioHAL/Precondition.h"

namespace wexlo {

ManualMainQueue::ManualMainQueue() : owner_(std::this_thread::get_id()) {}

void ManualMainQueue::async(std::function<void()> work) {
    {
        std::lock_guard lock(mutex_);
        pending_.push_back(std::move(work));
    }
    posted_.notify_all();
}

bool ManualMainQueue::isCurrent() const { return std::this_thread::get_id() == owner_; }

size_t ManualMainQueue::runPending() {
    WEXLO_PRECONDITION(isCurrent(), "the main queue runs on the thread that created it");
    size_t count = 0;
    while (true) {
        std::function<void()> work;
        {
            std::lock_guard lock(mutex_);
            if (pending_.empty()) {
                return count;
            }
            work = std::move(pending_.front());
            pending_.pop_front();
        }
        work();
        ++count;
    }
}

bool ManualMainQueue::runUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
        runPending();
        if (done()) {
            return true;
        }
        std::unique_lock lock(mutex_);
        if (!posted_.wait_until(lock, deadline, [this] { return !pending_.empty(); })) {
            lock.unlock();
            return done();
        }
    }
}

}  // namespace wexlo
