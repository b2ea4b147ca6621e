#include "NCCore/Realtime/ProcessingThread.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <fstream>
#include <limits>
#include <thread>

#include "NCCore/Realtime/RenderLoop.h"
#include "ProcessingThreadTestSupport.h"

namespace wexlo {
namespace {

using testing::eventually;
using testing::ThreadRig;

std::unique_ptr<ProcessingThread> makeThread(ThreadRig& rig, int64_t primingFrames = 3,
                                             std::optional<double> deadline = std::nullopt) {
    return std::make_unique<ProcessingThread>(rig.engine, rig.raw, rig.processed, rig.stats, primingFrames, rig.bypass,
                                              deadline);
}

std::vector<float> readAll(SPSCRingBuffer& ring) {
    std::vector<float> out(static_cast<size_t>(ring.availableToRead()));
    EXPECT_TRUE(ring.read(out.data(), static_cast<int64_t>(out.size())));
    return out;
}

std::vector<float> ramp(float first, int64_t count) {
    std::vector<float> v(static_cast<size_t>(count));
    for (int64_t i = 0; i < count; ++i) {
        v[static_cast<size_t>(i)] = ThreadRig::rampSample(first + static_cast<float>(i));
    }
    return v;
}

std::vector<float> doubledRamp(float first, int64_t count) {
    std::vector<float> v = ramp(first, count);
    for (float& x : v) x *= 2.0f;
    return v;
}

TEST(ProcessingThread, InFlightLimitFollowsPrimingFrames) {
    ThreadRig rig;
    EXPECT_EQ(makeThread(rig, 3)->maxInFlightSamples(), 6240);
    EXPECT_EQ(makeThread(rig, 0)->maxInFlightSamples(), 4800);
}

struct InFlightCase {
    int64_t raw;
    int64_t processed;
    int64_t expectedDropped;
};

class ProcessingThreadInFlight : public ::testing::TestWithParam<InFlightCase> {};

// Discarding happens only for an excess over the limit, takes the oldest raw frames, and never
// touches audio already in the processed ring.
TEST_P(ProcessingThreadInFlight, DiscardsOldestRawFramesOverTheLimit) {
    const auto c = GetParam();
    ThreadRig rig;
    std::vector<float> queued(static_cast<size_t>(c.processed), -5.0f);
    ASSERT_TRUE(rig.processed->write(queued.data(), c.processed));
    ASSERT_TRUE(rig.feedRaw(c.raw));

    auto thread = makeThread(rig, 3);
    thread->start();
    const int64_t frames = c.raw / 480 - c.expectedDropped;
    const bool settled = eventually([&] {
        return rig.processed->availableToRead() == c.processed + frames * 480 &&
               rig.raw->availableToRead() == c.raw % 480;
    });
    thread->stopAndJoin();
    ASSERT_TRUE(settled);

    EXPECT_EQ(rig.stats->snapshot().framesDropped, c.expectedDropped);
    EXPECT_EQ(rig.engine->calls.load(), frames);
    const auto out = readAll(*rig.processed);
    EXPECT_EQ(std::vector<float>(out.begin(), out.begin() + c.processed), queued);
    EXPECT_EQ(std::vector<float>(out.begin() + c.processed, out.end()),
              doubledRamp(1.0f + static_cast<float>(c.expectedDropped * 480), frames * 480));
}

INSTANTIATE_TEST_SUITE_P(Cases, ProcessingThreadInFlight,
                         ::testing::Values(InFlightCase{6000, 720, 1},   // 6720 in flight: one frame over
                                           InFlightCase{5760, 480, 0},   // exactly 6240: nothing dropped
                                           InFlightCase{7680, 480, 4},   // 8160: four frames over
                                           InFlightCase{1440, 7000, 3},  // processed audio stays
                                           InFlightCase{300, 9000, 0}),  // under a frame raw: nothing to drop
                         [](const ::testing::TestParamInfo<InFlightCase>& info) {
                             return "raw" + std::to_string(info.param.raw) + "_processed" +
                                    std::to_string(info.param.processed);
                         });

TEST(ProcessingThread, LessThanAFrameOnlySleeps) {
    ThreadRig rig;
    ASSERT_TRUE(rig.feedRaw(100));
    auto thread = makeThread(rig);
    thread->start();
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    thread->stopAndJoin();
    EXPECT_EQ(rig.engine->calls.load(), 0);
    EXPECT_EQ(rig.raw->availableToRead(), 100);
    EXPECT_EQ(rig.processed->availableToRead(), 0);
}

TEST(ProcessingThread, FullProcessedRingCountsAnOverrunAndLosesTheFrame) {
    ThreadRig rig(4096, 780);
    std::vector<float> queued(480, -5.0f);
    ASSERT_TRUE(rig.processed->write(queued.data(), 480));  // 300 free
    ASSERT_TRUE(rig.feedRaw(480));
    auto thread = makeThread(rig);
    thread->start();
    const bool overran = eventually([&] { return rig.stats->overruns.load() == 1; });
    thread->stopAndJoin();
    ASSERT_TRUE(overran);
    EXPECT_EQ(rig.raw->availableToRead(), 0);
    EXPECT_EQ(readAll(*rig.processed), queued);
    EXPECT_EQ(rig.stats->snapshot().framesDropped, 0);
}

TEST(ProcessingThread, BypassCopiesFramesUnchanged) {
    ThreadRig rig;
    rig.bypass->setBypassed(true);
    ASSERT_TRUE(rig.feedRaw(1440));
    auto thread = makeThread(rig, 3, 0.002);
    thread->start();
    const bool copied = eventually([&] { return rig.processed->availableToRead() == 1440; });
    thread->stopAndJoin();
    ASSERT_TRUE(copied);
    EXPECT_EQ(readAll(*rig.processed), ramp(1.0f, 1440));
    EXPECT_EQ(rig.engine->calls.load(), 0);
}

// What a faulty capture device delivers must not poison the engine's state, and what a faulty
// engine returns must not reach the processed ring; bypassed frames are repaired the same way.
TEST(ProcessingThread, EngineAndOutputGetOnlySoundSamples) {
    class FaultyEngine final : public FrameSuppressor {
    public:
        std::string name() const override { return "faulty"; }
        int64_t latencySamples() const override { return 0; }
        void process(float* samples, int64_t frameCount) override {
            seen.assign(samples, samples + frameCount);
            samples[1] = -std::numeric_limits<float>::infinity();
            samples[2] = 3e38f;
        }
        std::vector<float> seen;  // read after the thread is joined
    };
    std::vector<float> input(480, -0.5f);
    input[0] = -1e30f;
    input[239] = std::numeric_limits<float>::quiet_NaN();
    input[240] = -std::numeric_limits<float>::quiet_NaN();
    std::vector<float> repaired(480, -0.5f);
    repaired[0] = -16.0f;
    repaired[239] = 0.0f;
    repaired[240] = 0.0f;

    for (bool bypassed : {false, true}) {
        SCOPED_TRACE(bypassed ? "bypassed" : "processed");
        ThreadRig rig;
        auto engine = std::make_shared<FaultyEngine>();
        rig.bypass->setBypassed(bypassed);
        ProcessingThread thread(engine, rig.raw, rig.processed, rig.stats, 3, rig.bypass, std::nullopt);
        ASSERT_TRUE(rig.raw->write(input.data(), 480));
        thread.start();
        const bool done = eventually([&] { return rig.processed->availableToRead() == 480; });
        thread.stopAndJoin();
        ASSERT_TRUE(done);

        std::vector<float> expected = repaired;
        if (bypassed) {
            EXPECT_TRUE(engine->seen.empty());
        } else {
            EXPECT_EQ(engine->seen, repaired);
            expected[1] = 0.0f;
            expected[2] = 16.0f;
        }
        EXPECT_EQ(readAll(*rig.processed), expected);
        EXPECT_EQ(rig.stats->snapshot().replacedSamples, bypassed ? 3 : 5);
    }
}

TEST(ProcessingThread, KernelThreadIDOnlyWhileRunningAndNamesTheThread) {
    ThreadRig rig;
    auto thread = makeThread(rig);
    EXPECT_FALSE(thread->kernelThreadID().has_value());
    EXPECT_EQ(thread->threadName(), "wexlo-pipe.processing (doubler)");
    thread->start();
    if (!eventually([&] { return thread->kernelThreadID().has_value(); })) {
        thread->stopAndJoin();
        FAIL() << "the thread never published its ID";
    }
    const uint64_t tid = *thread->kernelThreadID();
    EXPECT_NE(tid, static_cast<uint64_t>(gettid()));
    // The name is set right after the ID is published.
    std::string comm;
    const bool named = eventually([&] {
        std::ifstream file("/proc/self/task/" + std::to_string(tid) + "/comm");
        std::getline(file, comm);
        return comm == "wx-proc doubler";
    });
    thread->stopAndJoin();
    EXPECT_TRUE(named) << comm;
    EXPECT_FALSE(thread->kernelThreadID().has_value());
}

TEST(ProcessingThread, SystemThreadNameFitsLinuxAndKeepsTheEngine) {
    EXPECT_EQ(ProcessingThread::systemThreadName("dfn3"), "wx-proc dfn3");
    EXPECT_EQ(ProcessingThread::systemThreadName("rnnoise"), "wx-proc rnnoise");
    EXPECT_EQ(ProcessingThread::systemThreadName("passthrough"), "wx-proc passthr");
    EXPECT_EQ(ProcessingThread::systemThreadName(""), "wx-proc ");
}

TEST(ProcessingThread, StopAndJoinIsIdempotentAndNeedsNoStart) {
    ThreadRig rig;
    auto neverStarted = makeThread(rig);
    neverStarted->stopAndJoin();
    neverStarted->stopAndJoin();
    EXPECT_FALSE(neverStarted->kernelThreadID().has_value());

    auto thread = makeThread(rig);
    thread->start();
    thread->stopAndJoin();
    thread->stopAndJoin();
    EXPECT_FALSE(thread->kernelThreadID().has_value());
}

// A stop request is seen after the frame in hand, not after the backlog: a pipeline teardown
// must not wait for every queued frame to go through a slow engine.
TEST(ProcessingThread, StopLeavesTheBacklogUnprocessed) {
    class SlowSuppressor final : public FrameSuppressor {
    public:
        std::string name() const override { return "slow"; }
        int64_t latencySamples() const override { return 0; }
        void process(float*, int64_t) override {
            calls.fetch_add(1, std::memory_order_relaxed);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        std::atomic<int64_t> calls{0};
    };
    constexpr int64_t kQueued = 100;  // 500 ms of engine time
    ThreadRig rig(kQueued * 480, kQueued * 480);
    ASSERT_TRUE(rig.feedRaw(kQueued * 480));
    auto engine = std::make_shared<SlowSuppressor>();
    // A priming depth that keeps the whole backlog within the in-flight limit: nothing discarded.
    ProcessingThread thread(engine, rig.raw, rig.processed, rig.stats, kQueued, rig.bypass, std::nullopt);
    thread.start();
    const bool busy = eventually([&] { return engine->calls.load() >= 1; });
    thread.stopAndJoin();
    ASSERT_TRUE(busy);

    const int64_t calls = engine->calls.load();
    EXPECT_LT(calls, kQueued / 2);
    EXPECT_EQ(rig.processed->availableToRead(), calls * 480);
    EXPECT_EQ(rig.raw->availableToRead(), (kQueued - calls) * 480);
    EXPECT_EQ(rig.stats->snapshot().framesDropped, 0);
}

// Producer and consumer run at full speed against the thread; whatever the timing, every raw
// frame is either delivered intact and in order, discarded (framesDropped) or lost to a full
// processed ring (overruns).
TEST(ProcessingThread, ConcurrentStreamConservesFrames) {
    constexpr int64_t kFrames = 3000;
    // Sample k of the stream carries k / 2^18: exact, and doubled still within the guard's bound.
    constexpr float kUnit = 1.0f / 262144.0f;
    ThreadRig rig(8192, 4096);
    auto thread = makeThread(rig);
    thread->start();

    std::atomic<bool> producerDone{false};
    std::thread producer([&] {
        std::vector<float> frame(480);
        for (int64_t f = 0; f < kFrames; ++f) {
            for (int64_t i = 0; i < 480; ++i) {
                frame[static_cast<size_t>(i)] = static_cast<float>(f * 480 + i + 1) * kUnit;
            }
            while (!rig.raw->write(frame.data(), 480)) std::this_thread::yield();
            if (f % 16 == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        producerDone.store(true, std::memory_order_release);
    });

    std::vector<float> frame(480);
    int64_t delivered = 0;
    int64_t lastIndex = -1;
    int64_t violations = 0;
    auto consumeOne = [&] {
        if (!rig.processed->read(frame.data(), 480)) return false;
        const float first = frame[0] / 2.0f / kUnit;
        const int64_t index = static_cast<int64_t>(first - 1.0f) / 480;
        if (index <= lastIndex || static_cast<float>(index * 480 + 1) != first) ++violations;
        for (int64_t i = 0; i < 480; ++i) {
            if (frame[static_cast<size_t>(i)] != 2.0f * (first + static_cast<float>(i)) * kUnit) ++violations;
        }
        lastIndex = index;
        ++delivered;
        return true;
    };
    while (!producerDone.load(std::memory_order_acquire)) {
        if (!consumeOne()) std::this_thread::yield();
    }
    producer.join();
    EXPECT_TRUE(eventually([&] { return rig.raw->availableToRead() == 0; }));
    thread->stopAndJoin();
    while (consumeOne()) {
    }

    const auto s = rig.stats->snapshot();
    EXPECT_EQ(violations, 0);
    EXPECT_EQ(delivered + s.framesDropped + s.overruns, kFrames);
    EXPECT_EQ(rig.engine->calls.load(), delivered + s.overruns);
    EXPECT_EQ(rig.engine->badFrameCounts.load(), 0);
}

TEST(ProcessingThreadDeath, ProgrammingErrorsStop) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    ThreadRig rig;
    const double nan = std::numeric_limits<double>::quiet_NaN();
    EXPECT_DEATH(makeThread(rig, 3, 0.0), "greater than 0");
    EXPECT_DEATH(makeThread(rig, 3, -0.002), "greater than 0");
    EXPECT_DEATH(makeThread(rig, 3, nan), "greater than 0");
    EXPECT_DEATH(makeThread(rig, 3, 1e11), "too large");
    EXPECT_DEATH(makeThread(rig, -1), "must not be negative");
    EXPECT_DEATH(ProcessingThread(nullptr, rig.raw, rig.processed, rig.stats, 3, rig.bypass, std::nullopt),
                 "needs an engine");
    EXPECT_DEATH(
        {
            auto thread = makeThread(rig);
            thread->start();
            thread->start();
        },
        "runs only once");
    EXPECT_DEATH(
        {
            auto thread = makeThread(rig);
            thread->start();
            thread.reset();
        },
        "call stopAndJoin first");
}

}  // namespace
}  // namespace wexlo

namespace wexlo {
namespace {

// Copies frames, but once holds the thread up as a preempted or page-faulting engine would.
class StallingSuppressor final : public FrameSuppressor {
public:
    explicit StallingSuppressor(int64_t stallAtCall) : stallAtCall_(stallAtCall) {}
    std::string name() const override { return "staller"; }
    int64_t latencySamples() const override { return 0; }
    void process(float*, int64_t) override {
        if (++calls_ == stallAtCall_) std::this_thread::sleep_for(std::chrono::milliseconds(150));
    }

private:
    const int64_t stallAtCall_;
    int64_t calls_ = 0;
};

void playNothing(void*, float*, int32_t) {}

// Capture and playback every 10 ms on one clock, the engine stalling once for 150 ms half a
// second in: the route underruns and re-primes, the thread then catches up in a burst, and the
// processed ring would go on holding that burst for as long as the route runs.
TEST(ProcessingThreadRoute, TheBacklogOfAStallIsShedAndTheRouteKeepsItsTarget) {
    ThreadRig rig;
    auto priming = std::make_shared<PrimingTarget>(480, 1440);
    auto wakeup = std::make_shared<FrameWakeup>();
    ProcessingThread thread(std::make_shared<StallingSuppressor>(50), rig.raw, rig.processed, rig.stats, priming,
                            rig.bypass, std::nullopt, wakeup);
    RenderLoop loop(rig.processed, RTProcessor{nullptr, &playNothing}, rig.stats, priming, rig.bypass);
    thread.start();
    std::vector<float> out(480);
    float* channels[] = {out.data()};
    constexpr int kCycles = 300;
    int64_t lowestLateLevel = std::numeric_limits<int64_t>::max();
    auto next = std::chrono::steady_clock::now();
    for (int cycle = 0; cycle < kCycles; ++cycle) {
        next += std::chrono::milliseconds(10);
        std::this_thread::sleep_until(next);
        ASSERT_TRUE(rig.feedRaw(480));
        wakeup->notifyIfWaiting(rig.raw->availableToRead() >= 480);
        // The last half second, well after the first second of playback that followed the stall.
        if (cycle >= kCycles - 50) lowestLateLevel = std::min(lowestLateLevel, rig.processed->availableToRead());
        loop.render(channels, 1, 480);
    }
    thread.stopAndJoin();
    const auto s = rig.stats->snapshot();
    EXPECT_GE(s.underruns, 1);  // the stall did run the route dry
    // Shedding keeps the lowest level it saw at or above the target; a frame the thread finished
    // late in that second made the lowest level one frame lower than the usual one, so up to a
    // frame more may stay. Without shedding the burst stays whole: about ten frames.
    EXPECT_LT(lowestLateLevel, priming->samples() + 2 * 480)
        << "target " << priming->samples() << " samples; frames dropped " << s.framesDropped;
}

}  // namespace
}  // namespace wexlo
