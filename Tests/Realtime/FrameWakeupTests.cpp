#include "NCCore/Realtime/FrameWakeup.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "NCCore/Realtime/ProcessingThread.h"
#include "NCCore/Realtime/SPSCRingBuffer.h"
#include "ProcessingThreadTestSupport.h"

namespace wexlo {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Long enough that a lost wake-up shows as a stall instead of passing as a timeout.
constexpr std::chrono::microseconds kLongWait = 2s;

TEST(FrameWakeup, WakesAnAnnouncedWaiterAndOnlyWhenAFrameIsReady) {
    FrameWakeup wakeup;
    wakeup.notifyIfWaiting(true);  // nobody waits: no system call
    wakeup.wake();
    EXPECT_EQ(wakeup.wakeCalls(), 0u);

    // Announced, but the producer has no frame yet: the wait runs out.
    wakeup.prepareWait();
    wakeup.notifyIfWaiting(false);
    EXPECT_FALSE(wakeup.wait(std::chrono::microseconds(2000)));
    EXPECT_EQ(wakeup.wakeCalls(), 0u);

    // A wake-up between the announcement and the sleep is not lost: the wait returns at once.
    wakeup.prepareWait();
    wakeup.notifyIfWaiting(true);
    const auto before = Clock::now();
    EXPECT_TRUE(wakeup.wait(kLongWait));
    EXPECT_LT(Clock::now() - before, 1s);
    EXPECT_EQ(wakeup.wakeCalls(), 1u);

    // A second notification for the same wait makes no second system call.
    wakeup.notifyIfWaiting(true);
    EXPECT_EQ(wakeup.wakeCalls(), 1u);

    // Cancelled: a producer finds nobody to wake.
    wakeup.prepareWait();
    wakeup.cancelWait();
    wakeup.notifyIfWaiting(true);
    EXPECT_EQ(wakeup.wakeCalls(), 1u);
}

TEST(FrameWakeup, WakesAWaiterThatIsAlreadyAsleep) {
    FrameWakeup wakeup;
    std::atomic<bool> announced{false};
    auto waiter = std::async(std::launch::async, [&] {
        wakeup.prepareWait();
        announced.store(true);
        return wakeup.wait(kLongWait);
    });
    while (!announced.load()) std::this_thread::yield();
    std::this_thread::sleep_for(20ms);  // most likely asleep in the kernel by now
    wakeup.wake();
    ASSERT_EQ(waiter.wait_for(5s), std::future_status::ready);
    EXPECT_TRUE(waiter.get());
}

// The handshake as the capture side and the processing thread use it, at full speed: every frame
// the producer writes is consumed, and no wait ever runs into its (long) timeout, which is what a
// lost wake-up would look like.
TEST(FrameWakeup, NoWakeUpIsLostBetweenARingAndItsConsumer) {
    constexpr int64_t kFrames = 2000;
    SPSCRingBuffer ring(4800);
    FrameWakeup wakeup;
    std::atomic<int64_t> stalls{0};

    std::thread consumer([&] {
        std::vector<float> frame(480);
        for (int64_t consumed = 0; consumed < kFrames;) {
            if (ring.read(frame.data(), 480)) {
                ++consumed;
                continue;
            }
            wakeup.prepareWait();
            if (ring.availableToRead() >= 480) {
                wakeup.cancelWait();
                continue;
            }
            const auto before = Clock::now();
            if (!wakeup.wait(kLongWait) && Clock::now() - before >= kLongWait) stalls.fetch_add(1);
        }
    });

    std::vector<float> block(160, 0.5f);  // three producer blocks per frame
    for (int64_t written = 0; written < kFrames * 3;) {
        if (!ring.write(block.data(), 160)) {
            std::this_thread::yield();
            continue;
        }
        ++written;
        wakeup.notifyIfWaiting(ring.availableToRead() >= 480);
        if (written % 64 == 0) std::this_thread::sleep_for(100us);
    }
    consumer.join();
    EXPECT_EQ(stalls.load(), 0);
    EXPECT_EQ(ring.availableToRead(), 0);
}

// Nothing arrives from the capture side: a stop request must still end the thread promptly.
TEST(ProcessingThreadWakeup, StopAndJoinReturnsWithASilentCaptureSide) {
    testing::ThreadRig rig;
    auto wakeup = std::make_shared<FrameWakeup>();
    ProcessingThread thread(rig.engine, rig.raw, rig.processed, rig.stats, std::make_shared<PrimingTarget>(480, 1440),
                            rig.bypass, std::nullopt, wakeup);
    thread.start();
    std::this_thread::sleep_for(30ms);  // idle, waiting for the capture side
    auto stopped = std::async(std::launch::async, [&] { thread.stopAndJoin(); });
    const bool returned = stopped.wait_for(5s) == std::future_status::ready;
    if (!returned) std::abort();  // a hung join cannot be recovered from; stop the suite here
    EXPECT_EQ(rig.engine->calls.load(), 0);
}

// The capture side's notification, not the timeout, is what gets a frame processed.
TEST(ProcessingThreadWakeup, ACapturedFrameWakesTheThread) {
    testing::ThreadRig rig;
    auto wakeup = std::make_shared<FrameWakeup>();
    auto priming = std::make_shared<PrimingTarget>(480, 1440);
    ProcessingThread thread(rig.engine, rig.raw, rig.processed, rig.stats, priming, rig.bypass, std::nullopt, wakeup);
    EXPECT_EQ(thread.maxInFlightSamples(), 11 * 480);
    priming->raiseAfterUnderrun();
    EXPECT_EQ(thread.maxInFlightSamples(), 12 * 480);  // follows the current target

    thread.start();
    std::vector<float> played(480);
    int processed = 0;
    for (int frame = 1; frame <= 20; ++frame) {
        std::this_thread::sleep_for(3ms);  // the thread is asleep again
        ASSERT_TRUE(rig.feedRaw(480));
        wakeup->notifyIfWaiting(rig.raw->availableToRead() >= 480);
        if (!testing::eventually([&] { return rig.processed->availableToRead() == 480; })) break;
        rig.processed->read(played.data(), 480);  // as the playback side would
        processed = frame;
    }
    thread.stopAndJoin();
    EXPECT_EQ(processed, 20);
    // Timeouts alone would also process the frames; the thread must have been woken for most.
    EXPECT_GE(wakeup->wakeCalls(), 10u);
    EXPECT_EQ(rig.stats->snapshot().framesDropped, 0);
}

}  // namespace
}  // namespace wexlo
