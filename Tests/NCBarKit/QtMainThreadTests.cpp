#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QTimer>
#include <thread>

#include "NCBarKit/MainThread/QtMainQueue.h"
#include "NCBarKit/MainThread/QtScheduler.h"

namespace wexlo {
namespace {

using namespace std::chrono_literals;

class QtMainThreadTest : public ::testing::Test {
protected:
    // Runs the event loop until `quit` is called or a generous safety limit passes.
    void runLoop() {
        QTimer::singleShot(10000, &app, [this] {
            timedOut = true;
            QCoreApplication::quit();
        });
        QCoreApplication::exec();
    }

    int argc = 1;
    char name[8] = "test";
    char* argv[2] = {name, nullptr};
    QCoreApplication app{argc, argv};
    bool timedOut = false;
};

TEST_F(QtMainThreadTest, SchedulerRunsDelaysInOrderRepeatsAndHonoursCancel) {
    QtScheduler scheduler;
    std::vector<std::string> events;
    int ticks = 0;
    const auto start = scheduler.now();
    Scheduler::TimePoint lateRanAt{};

    auto cancelled = scheduler.after(5ms, [&] { events.push_back("cancelled"); });
    auto late = scheduler.after(40ms, [&] {
        events.push_back("late");
        lateRanAt = scheduler.now();
    });
    auto early = scheduler.after(10ms, [&] { events.push_back("early"); });
    ScheduledTask timer;
    timer = scheduler.every(15ms, [&] {
        if (++ticks == 3) {
            timer.cancel();
        }
    });
    cancelled.cancel();
    auto finish = scheduler.after(120ms, [] { QCoreApplication::quit(); });
    runLoop();

    ASSERT_FALSE(timedOut);
    EXPECT_EQ(events, (std::vector<std::string>{"early", "late"}));
    EXPECT_GE(lateRanAt - start, 40ms);
    EXPECT_EQ(ticks, 3);
    EXPECT_FALSE(timer.isPending());
}

TEST_F(QtMainThreadTest, MainQueueDeliversOtherThreadsWorkOnTheMainThreadInOrder) {
    QtMainQueue queue;
    EXPECT_TRUE(queue.isCurrent());
    std::vector<int> order;
    bool allOnMain = true;
    std::thread poster([&] {
        EXPECT_FALSE(queue.isCurrent());
        for (int i = 0; i < 100; ++i) {
            queue.async([&, i] {
                allOnMain = allOnMain && queue.isCurrent();
                order.push_back(i);
                if (i == 99) {
                    QCoreApplication::quit();
                }
            });
        }
    });
    runLoop();
    poster.join();
    ASSERT_FALSE(timedOut);
    ASSERT_EQ(order.size(), 100u);
    for (int i = 0; i < 100; ++i) {
        EXPECT_EQ(order[static_cast<size_t>(i)], i);
    }
    EXPECT_TRUE(allOnMain);
}

}  // namespace
}  // namespace wexlo
