#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "AudioHAL/SerialQueue.h"

namespace wexlo::hal {
namespace {

using namespace std::chrono_literals;

// Waits until everything submitted to `queue` so far has run.
void drain(SerialQueue& queue) {
    queue.sync([] {});
}

TEST(SerialQueue, RunsWorkInSubmissionOrderOnItsOwnThread) {
    SerialQueue queue("wexlo-pipe.test-queue");
    EXPECT_EQ(queue.label(), "wexlo-pipe.test-queue");
    EXPECT_FALSE(queue.isCurrent());
    EXPECT_EQ(SerialQueue::current(), nullptr);

    std::vector<int> order;
    std::atomic<bool> wasCurrent{true};
    for (int i = 0; i < 100; ++i) {
        queue.async([&, i] {
            order.push_back(i);
            if (!queue.isCurrent() || SerialQueue::current() != &queue) {
                wasCurrent = false;
            }
        });
    }
    drain(queue);
    std::vector<int> expected(100);
    for (int i = 0; i < 100; ++i) {
        expected[i] = i;
    }
    EXPECT_EQ(order, expected);
    EXPECT_TRUE(wasCurrent);
}

TEST(SerialQueue, SyncOnItsOwnQueueRunsInPlace) {
    SerialQueue queue("wexlo-pipe.sync");
    bool inner = false;
    queue.sync([&] { queue.sync([&] { inner = queue.isCurrent(); }); });
    EXPECT_TRUE(inner);
}

TEST(SerialQueue, TwoQueuesAreNotEachOther) {
    SerialQueue first("first");
    SerialQueue second("second");
    bool firstSeesSecond = true;
    first.sync([&] { firstSeesSecond = second.isCurrent(); });
    EXPECT_FALSE(firstSeesSecond);
}

TEST(SerialQueue, ReleasedFromItsOwnWorkItGoesAwayOnAnotherThread) {
    auto queue = std::make_shared<SerialQueue>("wexlo-pipe.self-release");
    const std::weak_ptr<SerialQueue> weak = queue;
    std::promise<void> gate;
    std::atomic<bool> laterWorkRan{false};
    queue->async([opened = gate.get_future().share()] { opened.wait(); });
    // The last owner moves into the queue's own work and is let go there.
    auto owner = std::make_shared<std::shared_ptr<SerialQueue>>(queue);
    queue->async([owner] { SerialQueue::release(std::move(*owner)); });
    queue->async([&] { laterWorkRan = true; });  // already queued work still runs
    queue.reset();
    gate.set_value();
    for (int i = 0; i < 2000 && !weak.expired(); ++i) {
        std::this_thread::sleep_for(1ms);
    }
    EXPECT_TRUE(weak.expired());
    EXPECT_TRUE(laterWorkRan);
}

class ManualQueueTest : public ::testing::Test {
protected:
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    SerialQueue queue{"wexlo-pipe.manual", clock};
    std::mutex mutex;
    std::vector<std::string> log;

    std::function<void()> note(std::string text) {
        return [this, text] {
            std::lock_guard lock(mutex);
            log.push_back(text);
        };
    }
    std::vector<std::string> logged() {
        drain(queue);
        std::lock_guard lock(mutex);
        return log;
    }
};

TEST_F(ManualQueueTest, DelayedWorkWaitsForItsDeadlineAndRunsInDeadlineOrder) {
    queue.asyncAfter(500ms, note("late"));
    queue.asyncAfter(100ms, note("early"));
    queue.asyncAfter(100ms, note("early too"));
    queue.async(note("now"));
    EXPECT_EQ(logged(), std::vector<std::string>{"now"});

    clock->advance(99ms);
    EXPECT_EQ(logged(), std::vector<std::string>{"now"});
    clock->advance(1ms);
    queue.async(note("after advance"));  // due work goes first
    EXPECT_EQ(logged(), (std::vector<std::string>{"now", "early", "early too", "after advance"}));
    clock->advance(10s);
    EXPECT_EQ(logged().back(), "late");
}

TEST_F(ManualQueueTest, CancelledWorkNeverRuns) {
    auto item = queue.asyncAfter(100ms, note("cancelled"));
    auto kept = queue.asyncAfter(100ms, note("kept"));
    item->cancel();
    EXPECT_TRUE(item->isCancelled());
    clock->advance(1s);
    EXPECT_EQ(logged(), std::vector<std::string>{"kept"});

    // Cancelling a work item while it runs does not undo that run.
    auto self = std::make_shared<std::shared_ptr<WorkItem>>();
    *self = WorkItem::make([this, self] {
        (*self)->cancel();
        note("ran to the end")();
        self->reset();
    });
    queue.async(*self);
    EXPECT_EQ(logged().back(), "ran to the end");
}

TEST_F(ManualQueueTest, ZeroDelayRunsWithoutAdvancing) {
    queue.asyncAfter(0ms, note("zero"));
    EXPECT_EQ(logged(), std::vector<std::string>{"zero"});
}

TEST(SerialQueue, SteadyClockDelaysAreHonoured) {
    SerialQueue queue("wexlo-pipe.steady");
    const auto start = std::chrono::steady_clock::now();
    std::promise<std::chrono::steady_clock::time_point> ran;
    auto cancelled = queue.asyncAfter(5ms, [] { FAIL() << "cancelled work ran"; });
    cancelled->cancel();
    queue.asyncAfter(20ms, [&] { ran.set_value(std::chrono::steady_clock::now()); });
    EXPECT_GE(ran.get_future().get() - start, 20ms);
}

TEST(SerialQueue, DestructionDropsPendingWork) {
    std::atomic<int> runs{0};
    {
        SerialQueue queue("wexlo-pipe.dropped");
        queue.asyncAfter(1h, [&] { ++runs; });
    }
    EXPECT_EQ(runs.load(), 0);
}

}  // namespace
}  // namespace wexlo::hal
