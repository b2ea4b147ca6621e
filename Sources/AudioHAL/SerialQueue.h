#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "AudioHAL/DispatchQueue.h"
#include "AudioHAL/ManualClock.h"
#include "AudioHAL/WorkItem.h"

namespace wexlo::hal {

// One thread running submitted work one item at a time, first in first out. Delayed work runs
// once its deadline has passed, in deadline order (submission order for equal deadlines).
// Destruction finishes the item that is running, drops the rest and joins the thread; it must
// not happen on the queue itself.
class SerialQueue final : public DispatchQueue {
public:
    using clock = std::chrono::steady_clock;

    // `clock` = null: the steady clock. Otherwise delayed work follows the manual clock.
    explicit SerialQueue(std::string label, std::shared_ptr<ManualClock> manualClock = nullptr);
    ~SerialQueue() override;

    SerialQueue(const SerialQueue&) = delete;
    SerialQueue& operator=(const SerialQueue&) = delete;

    void async(std::function<void()> work) override;
    void async(std::shared_ptr<WorkItem> item);
    void asyncAfter(std::chrono::nanoseconds delay, std::shared_ptr<WorkItem> item);
    std::shared_ptr<WorkItem> asyncAfter(std::chrono::nanoseconds delay, std::function<void()> work);

    // Runs `work` on the queue and waits for it. Called on the queue itself it runs directly.
    void sync(const std::function<void()>& work);

    bool isCurrent() const override;
    const std::string& label() const override { return label_; }

    // The queue whose work the calling thread is running, or null.
    static SerialQueue* current();

    // Drops one owner's hold on `queue` after the work already submitted to it has run, so that
    // deliveries holding the queue never end up destroying it from its own thread. Called from
    // the queue's own work, a helper thread waits for that work to return and then lets go.
    static void release(std::shared_ptr<SerialQueue> queue);

    clock::time_point now() const;

private:
    friend class ManualClock;
    void run();
    void promoteDueLocked(clock::time_point now);
    void clockAdvanced(clock::time_point now);

    const std::string label_;
    const std::shared_ptr<ManualClock> manualClock_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::shared_ptr<WorkItem>> ready_;
    std::multimap<clock::time_point, std::shared_ptr<WorkItem>> delayed_;
    bool stopping_ = false;
    std::thread thread_;
    std::thread::id threadID_;
};

}  // namespace wexlo::hal
