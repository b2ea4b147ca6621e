/*
 * Runs coroutine tasks through a MainTaskGroup on a scheduler whose time moves only by hand. The
 * fixture's coroutines write what they did, and at which second, into a shared event list; each
 * test advances the clock and compares that list. A started task does nothing until the clock is
 * advanced, so even an advance of zero matters.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "NCBarKit/MainThread/MainTask.h"
#include "NCBarKit/MainThread/ManualScheduler.h"

namespace wexlo {
namespace {

using namespace std::chrono_literals;

class MainTaskTest : public ::testing::Test {
protected:
    // Seconds since the fixture was built. std::to_string prints six decimals, which is why ten
    // seconds appears as 10.000000 in the events.
    double elapsed() const { return std::chrono::duration<double>(scheduler.now() - start).count(); }

    // The name is taken by value because the coroutine frame outlives the call; a reference to the
    // caller's temporary would dangle once the body starts.
    MainTask<> sleeper(std::string name, Scheduler::Duration delay) {
        events.push_back(name + " begins");
        co_await sleepFor(delay);
        const bool cancelled = co_await isCancelled();
        events.push_back(name + (cancelled ? " cancelled at " : " woke at ") + std::to_string(elapsed()));
    }
    MainTask<int> answer() {
        co_await sleepFor(2s);
        co_return 42;
    }
    MainTask<> waiter(MainTask<int> task) {
        const int value = co_await task;
        events.push_back("got " + std::to_string(value) + " at " + std::to_string(elapsed()));
    }

    std::shared_ptr<hal::ManualClock> clock = std::make_shared<hal::ManualClock>();
    ManualScheduler scheduler{clock};
    // Initialised last of the three, because it reads the scheduler, which in turn needs the
    // clock.
    const Scheduler::TimePoint start = scheduler.now();
    std::vector<std::string> events;
};

TEST_F(MainTaskTest, StartsOnTheNextTurnAndSleepsOnTheSchedulersClock) {
    MainTaskGroup group(scheduler);
    auto task = group.start(sleeper("a", 10s));
    EXPECT_TRUE(events.empty());  // not before the scheduler's next turn
    clock->advance(0ms);
    EXPECT_EQ(events, std::vector<std::string>{"a begins"});
    clock->advance(9s);
    EXPECT_FALSE(task.isDone());
    clock->advance(1s);
    EXPECT_EQ(events.back(), "a woke at 10.000000");
    EXPECT_TRUE(task.isDone());
}

TEST_F(MainTaskTest, CancellingEndsTheSleepAtOnceAndTheTaskSeesIt) {
    MainTaskGroup group(scheduler);
    auto task = group.start(sleeper("a", 10s));
    clock->advance(3s);
    task.cancel();
    // The zero advance gives the cancelled task its turn, so it reports 3 seconds, not the 10 it
    // asked for.
    clock->advance(0ms);
    EXPECT_EQ(events.back(), "a cancelled at 3.000000");
    // Cancelled before it began: the body still runs, its sleeps return at once.
    auto early = group.start(sleeper("b", 10s));
    early.cancel();
    clock->advance(0ms);
    EXPECT_EQ(events.back(), "b cancelled at 3.000000");
}

TEST_F(MainTaskTest, AwaitingATaskGivesItsResultWhenItEnds) {
    MainTaskGroup group(scheduler);
    auto result = group.start(answer());
    group.start(waiter(result));
    clock->advance(1s);
    EXPECT_TRUE(events.empty());
    // 1 s + 1 s reaches the end of answer's sleep, and the waiter resumes within the same advance.
    clock->advance(1s);
    EXPECT_EQ(events, std::vector<std::string>{"got 42 at 2.000000"});
    group.start(waiter(result));  // already done: no wait
    clock->advance(0ms);
    EXPECT_EQ(events.back(), "got 42 at 2.000000");
}

TEST_F(MainTaskTest, DestroyingTheGroupEndsUnfinishedTasksWithoutRunningThem) {
    auto group = std::make_unique<MainTaskGroup>(scheduler);
    auto sleeping = group->start(sleeper("a", 10s));
    auto result = group->start(answer());
    group->start(waiter(result));
    clock->advance(1s);
    group.reset();
    sleeping = {};
    result = {};
    clock->advance(20s);  // frames are gone; their wake-ups must not fire
    EXPECT_EQ(events, std::vector<std::string>{"a begins"});
}

}  // namespace
}  // namespace wexlo
