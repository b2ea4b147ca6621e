#include "AudioHAL/SerialQueue.h"

#include <pthread.h>

#include <future>

#include "AudioHAL/Precondition.h"

namespace wexlo::hal {

namespace {
thread_local SerialQueue* currentQueue = nullptr;
}

SerialQueue::SerialQueue(std::string label, std::shared_ptr<ManualClock> manualClock)
    : label_(std::move(label)), manualClock_(std::move(manualClock)) {
    if (manualClock_) {
        manualClock_->attach(this);
    }
    std::promise<void> started;
    thread_ = std::thread([this, &started] {
        currentQueue = this;
        // Linux thread names hold 15 characters.
        pthread_setname_np(pthread_self(), label_.substr(0, 15).c_str());
        started.set_value();
        run();
    });
    threadID_ = thread_.get_id();
    started.get_future().wait();
}

SerialQueue::~SerialQueue() {
    WEXLO_PRECONDITION(!isCurrent(), "a serial queue cannot be destroyed by its own work");
    if (manualClock_) {
        manualClock_->detach(this);
    }
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    thread_.join();
}

void SerialQueue::async(std::function<void()> work) { async(WorkItem::make(std::move(work))); }

void SerialQueue::async(std::shared_ptr<WorkItem> item) {
    {
        std::lock_guard lock(mutex_);
        ready_.push_back(std::move(item));
    }
    wake_.notify_all();
}

void SerialQueue::asyncAfter(std::chrono::nanoseconds delay, std::shared_ptr<WorkItem> item) {
    const auto deadline = now() + delay;
    {
        std::lock_guard lock(mutex_);
        delayed_.emplace(deadline, std::move(item));
    }
    if (manualClock_) {
        // The clock is read outside our lock: ManualClock::advance locks the other way round.
        clockAdvanced(manualClock_->now());
        return;
    }
    wake_.notify_all();
}

std::shared_ptr<WorkItem> SerialQueue::asyncAfter(std::chrono::nanoseconds delay, std::function<void()> work) {
    auto item = WorkItem::make(std::move(work));
    asyncAfter(delay, item);
    return item;
}

void SerialQueue::sync(const std::function<void()>& work) {
    if (isCurrent()) {
        work();
        return;
    }
    std::promise<void> done;
    async([&] {
        work();
        done.set_value();
    });
    done.get_future().wait();
}

bool SerialQueue::isCurrent() const { return currentQueue == this; }

SerialQueue* SerialQueue::current() { return currentQueue; }

void SerialQueue::release(std::shared_ptr<SerialQueue> queue) {
    if (!queue) {
        return;
    }
    if (!queue->isCurrent()) {
        queue->sync([] {});
        return;
    }
    std::thread([queue = std::move(queue)]() mutable {
        queue->sync([] {});
        queue.reset();
    }).detach();
}

SerialQueue::clock::time_point SerialQueue::now() const { return manualClock_ ? manualClock_->now() : clock::now(); }

void SerialQueue::promoteDueLocked(clock::time_point now) {
    while (!delayed_.empty() && delayed_.begin()->first <= now) {
        ready_.push_back(std::move(delayed_.begin()->second));
        delayed_.erase(delayed_.begin());
    }
}

void SerialQueue::clockAdvanced(clock::time_point now) {
    {
        std::lock_guard lock(mutex_);
        promoteDueLocked(now);
    }
    wake_.notify_all();
}

void SerialQueue::run() {
    std::unique_lock lock(mutex_);
    while (true) {
        if (!manualClock_) {
            promoteDueLocked(clock::now());
        }
        if (stopping_) {
            return;
        }
        if (!ready_.empty()) {
            auto item = std::move(ready_.front());
            ready_.pop_front();
            lock.unlock();
            item->perform();
            item.reset();
            lock.lock();
            continue;
        }
        if (!manualClock_ && !delayed_.empty()) {
            wake_.wait_until(lock, delayed_.begin()->first);
        } else {
            wake_.wait(lock);
        }
    }
}

}  // namespace wexlo::hal
