#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "AudioHAL/SerialQueue.h"
#include "NCBarKit/MainThread/ManualMainQueue.h"
#include "NCBarKit/MainThread/ManualScheduler.h"

namespace wexlo {
namespace {

using namespace std::chrono_literals;

TEST(ManualMainQueue, RunsWorkPostedFromOtherThreadsOnlyOnItsOwnThread) {
    ManualMainQueue main;
    std::atomic<int> ran{0};
    bool allOnMain = true;
    std::thread poster([&] {
        EXPECT_FALSE(main.isCurrent());
        for (int i = 0; i < 50; ++i) {
            main.async([&] {
                allOnMain = allOnMain && main.isCurrent();
                ran.fetch_add(1, std::memory_order_relaxed);
            });
        }
    });
    EXPECT_TRUE(main.runUntil([&] { return ran.load() == 50; }, 10s));
    poster.join();
    EXPECT_EQ(main.runPending(), 0u);
    EXPECT_TRUE(allOnMain);
}

TEST(ManualMainQueue, RunPendingAlsoRunsWorkPostedWhileRunning) {
    ManualMainQueue main;
    std::vector<int> order;
    main.async([&] {
        order.push_back(1);
        main.async([&] { order.push_back(3); });
    });
    main.async([&] { order.push_back(2); });
    EXPECT_EQ(main.runPending(), 3u);
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

// One clock drives the queues of the audio side and the controllers' scheduler: a device
// notification delayed on a serial queue and a controller timeout become due in the same step.
TEST(SharedManualClock, AdvancingItFiresQueueWorkAndSchedulerTasksAlike) {
    auto clock = std::make_shared<hal::ManualClock>();
    ManualMainQueue main;
    ManualScheduler scheduler(clock);
    hal::SerialQueue queue("wexlo-pipe.test", clock);

    std::vector<std::string> mainEvents;
    auto arrival = queue.asyncAfter(std::chrono::nanoseconds(500ms),
                                    [&] { main.async([&] { mainEvents.push_back("arrival"); }); });
    auto timeout = scheduler.after(1s, [&] { mainEvents.push_back("timeout"); });

    clock->advance(400ms);
    queue.sync([] {});
    EXPECT_EQ(main.runPending(), 0u);

    clock->advance(1s);
    queue.sync([] {});
    EXPECT_EQ(mainEvents, std::vector<std::string>{"timeout"});
    main.runPending();
    EXPECT_EQ(mainEvents, (std::vector<std::string>{"timeout", "arrival"}));
}

}  // namespace
}  // namespace wexlo
