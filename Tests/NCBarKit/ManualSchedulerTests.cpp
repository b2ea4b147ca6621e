#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "NCBarKit/MainThread/ManualScheduler.h"

namespace wexlo {
namespace {

using namespace std::chrono_literals;

class ManualSchedulerTest : public ::testing::Test {
protected:
    double elapsed() const { return std::chrono::duration<double>(scheduler.now() - start).count(); }

    std::shared_ptr<hal::ManualClock> clock = std::make_shared<hal::ManualClock>();
    ManualScheduler scheduler{clock};
    const Scheduler::TimePoint start = scheduler.now();
    std::vector<std::string> events;
};

TEST_F(ManualSchedulerTest, DelayedTasksRunInDeadlineOrderEachAtItsOwnTime) {
    auto late = scheduler.after(3s, [&] { events.push_back("late@" + std::to_string(elapsed())); });
    auto early = scheduler.after(1s, [&] { events.push_back("early@" + std::to_string(elapsed())); });
    auto tieA = scheduler.after(2s, [&] { events.push_back("tieA"); });
    auto tieB = scheduler.after(2s, [&] { events.push_back("tieB"); });
    auto negative = scheduler.after(-5s, [&] { events.push_back("now"); });

    clock->advance(999ms);
    EXPECT_EQ(events, std::vector<std::string>{"now"});
    EXPECT_TRUE(early.isPending());

    clock->advance(1001ms);
    EXPECT_EQ(events, (std::vector<std::string>{"now", "early@1.000000", "tieA", "tieB"}));
    EXPECT_FALSE(early.isPending());

    clock->advance(10s);
    EXPECT_EQ(events.back(), "late@3.000000");
    EXPECT_DOUBLE_EQ(elapsed(), 12.0);
}

TEST_F(ManualSchedulerTest, WorkScheduledByATaskRunsInTheSameStepWhenDue) {
    ScheduledTask second;
    auto first = scheduler.after(1s, [&] {
        events.push_back("first");
        second = scheduler.after(500ms, [&] { events.push_back("second@" + std::to_string(elapsed())); });
    });
    clock->advance(2s);
    EXPECT_EQ(events, (std::vector<std::string>{"first", "second@1.500000"}));
}

TEST_F(ManualSchedulerTest, CancelledOrDroppedTasksNeverRunAndReleaseTheirClosure) {
    auto token = std::make_shared<int>(0);
    auto cancelled = scheduler.after(1s, [&, token] { events.push_back("cancelled"); });
    {
        auto dropped = scheduler.after(1s, [&] { events.push_back("dropped"); });
    }
    auto kept = scheduler.after(1s, [&] { events.push_back("kept"); });
    cancelled.cancel();
    EXPECT_FALSE(cancelled.isPending());
    EXPECT_EQ(token.use_count(), 1);

    clock->advance(5s);
    EXPECT_EQ(events, std::vector<std::string>{"kept"});

    ScheduledTask empty;
    empty.cancel();  // a handle that never held a task
    EXPECT_FALSE(empty.isPending());
}

TEST_F(ManualSchedulerTest, MovingAHandleOverAnotherCancelsTheOldTask) {
    auto task = scheduler.after(1s, [&] { events.push_back("old"); });
    task = scheduler.after(2s, [&] { events.push_back("new"); });
    clock->advance(3s);
    EXPECT_EQ(events, std::vector<std::string>{"new"});
}

TEST_F(ManualSchedulerTest, RepeatingTimerTicksEveryIntervalUntilItCancelsItself) {
    ScheduledTask timer;
    timer = scheduler.every(1s, [&] {
        events.push_back(std::to_string(elapsed()));
        if (events.size() == 3) {
            timer.cancel();
        }
    });
    clock->advance(2500ms);
    EXPECT_EQ(events, (std::vector<std::string>{"1.000000", "2.000000"}));
    EXPECT_TRUE(timer.isPending());
    clock->advance(10s);
    EXPECT_EQ(events.size(), 3u);
    EXPECT_FALSE(timer.isPending());
}

TEST_F(ManualSchedulerTest, TasksDueAtOnceRunInTimeOrderAcrossTimersAndDelays) {
    auto timer = scheduler.every(1s, [&] { events.push_back("tick@" + std::to_string(elapsed())); });
    auto once = scheduler.after(1500ms, [&] { events.push_back("once@" + std::to_string(elapsed())); });
    clock->advance(2s);
    EXPECT_EQ(events, (std::vector<std::string>{"tick@1.000000", "once@1.500000", "tick@2.000000"}));
}

TEST(ManualSchedulerLifetime, TasksOfADestroyedSchedulerAreGoneAndHandlesStaySafe) {
    auto clock = std::make_shared<hal::ManualClock>();
    bool ran = false;
    ScheduledTask handle;
    {
        ManualScheduler scheduler(clock);
        handle = scheduler.after(1s, [&] { ran = true; });
    }
    clock->advance(2s);
    EXPECT_FALSE(ran);
    EXPECT_FALSE(handle.isPending());
    handle.cancel();
}

}  // namespace
}  // namespace wexlo
