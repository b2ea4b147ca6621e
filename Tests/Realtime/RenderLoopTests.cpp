#include "NCCore/Realtime/RenderLoop.h"

#include <gtest/gtest.h>

#include <limits>
#include <vector>

namespace wexlo {
namespace {

// Doubles every sample so processed output is told apart from the raw ring content.
struct DoublingEngine {
    int calls = 0;
    int lastFrameCount = 0;
    static void process(void* state, float* samples, int32_t frameCount) {
        auto* self = static_cast<DoublingEngine*>(state);
        ++self->calls;
        self->lastFrameCount = frameCount;
        for (int32_t i = 0; i < frameCount; ++i) samples[i] *= 2.0f;
    }
};

class RenderLoopTest : public ::testing::Test {
protected:
    std::shared_ptr<SPSCRingBuffer> ring = std::make_shared<SPSCRingBuffer>(8192);
    std::shared_ptr<PipelineStats> stats = std::make_shared<PipelineStats>();
    std::shared_ptr<BypassFlag> bypass = std::make_shared<BypassFlag>();
    DoublingEngine engine;
    RenderLoop loop{ring, RTProcessor{&engine, &DoublingEngine::process}, stats, 3, bypass};
    float nextValue = 1.0f;  // input samples count up from 1 so 0 always means silence

    // Sample n of a ramp is n / 1024: exact in float, and within the range a real signal can
    // have, so no sample of it is ever taken for a faulty one.
    static std::vector<float> ramp(float first, int64_t count) {
        std::vector<float> v(static_cast<size_t>(count));
        for (int64_t i = 0; i < count; ++i) v[static_cast<size_t>(i)] = (first + static_cast<float>(i)) / 1024.0f;
        return v;
    }

    void feed(int64_t count) {
        const std::vector<float> block = ramp(nextValue, count);
        nextValue += static_cast<float>(count);
        ASSERT_TRUE(ring->write(block.data(), count));
    }

    std::vector<float> render(int64_t frames) {
        std::vector<float> out(static_cast<size_t>(frames), -1.0f);
        float* channels[] = {out.data()};
        loop.render(channels, 1, frames);
        return out;
    }

    static std::vector<float> doubledRamp(float first, int64_t count) {
        std::vector<float> v = ramp(first, count);
        for (float& x : v) x *= 2.0f;
        return v;
    }

    // Capture and playback exchange one 480-sample block per cycle after the ring was primed with
    // `extra` samples more than the 3-frame target, as a stall on either side leaves it. Returns
    // the positions played, in order, modulo kPositions (each sample carries its own).
    static constexpr int64_t kPositions = 4096;
    std::vector<int64_t> playSteadilyAfterABacklog(int64_t extra, int cycles) {
        int64_t written = 0;
        auto write = [&](int64_t count) {
            std::vector<float> block(static_cast<size_t>(count));
            for (float& x : block) x = static_cast<float>(written++ % kPositions) / 1024.0f;
            ASSERT_TRUE(ring->write(block.data(), count));
        };
        write(1440 + extra);
        std::vector<int64_t> played;
        for (int cycle = 0; cycle < cycles; ++cycle) {
            if (cycle > 0) write(480);
            for (float v : render(480)) played.push_back(static_cast<int64_t>(v * 512.0f));
        }
        return played;
    }
    static bool follows(int64_t next, int64_t previous, int64_t step = 1) {
        return next == (previous + step) % kPositions;
    }
};

TEST_F(RenderLoopTest, PrimesBeforeDeliveringAndThenDeliversAFullBlock) {
    EXPECT_EQ(loop.primingSamples(), 1440);
    const std::vector<float> silence(512, 0.0f);
    feed(480);
    EXPECT_EQ(render(512), silence);
    feed(480);
    EXPECT_EQ(render(512), silence);
    feed(479);
    EXPECT_EQ(render(512), silence);  // 1439 readable: still priming
    EXPECT_EQ(stats->snapshot().ringLowWatermark, 480);
    EXPECT_EQ(stats->snapshot().ringHighWatermark, 1439);
    EXPECT_EQ(engine.calls, 0);

    feed(1);
    EXPECT_EQ(render(512), doubledRamp(1.0f, 512));
    EXPECT_EQ(engine.calls, 2);
    EXPECT_EQ(engine.lastFrameCount, 480);
    const auto s = stats->snapshot();
    EXPECT_EQ(s.framesProcessed, 2);
    EXPECT_EQ(s.reprimes, 0);
    EXPECT_EQ(s.underruns, 0);
    EXPECT_EQ(s.ringLowWatermark, 480);  // 1440 - 960 after the second read
}

TEST_F(RenderLoopTest, JustBelowPrimingStaysSilent) {
    feed(1439);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(render(480), std::vector<float>(480, 0.0f));
    const auto s = stats->snapshot();
    EXPECT_LE(s.ringLowWatermark, 1439);
    EXPECT_EQ(s.framesProcessed, 0);
    EXPECT_EQ(ring->availableToRead(), 1439);
}

TEST_F(RenderLoopTest, UnderrunPlaysSilenceAndRePrimes) {
    feed(1440);
    ASSERT_EQ(render(1440), doubledRamp(1.0f, 1440));
    feed(700);
    const auto out = render(1024);
    EXPECT_EQ(std::vector<float>(out.begin(), out.begin() + 480), doubledRamp(1441.0f, 480));
    EXPECT_EQ(std::vector<float>(out.begin() + 480, out.end()), std::vector<float>(544, 0.0f));
    EXPECT_EQ(stats->snapshot().underruns, 1);
    EXPECT_FALSE(loop.isPrimed());

    // 220 left over; silent until 1440 are readable at the start of a callback.
    feed(1000);
    EXPECT_EQ(render(256), std::vector<float>(256, 0.0f));
    EXPECT_EQ(stats->snapshot().reprimes, 0);
    feed(220);
    // The next frame is fresh: the 220 samples left from the underrun come first.
    EXPECT_EQ(render(256), doubledRamp(1921.0f, 256));
    const auto s = stats->snapshot();
    EXPECT_EQ(s.reprimes, 1);
    EXPECT_EQ(s.underruns, 1);
    EXPECT_EQ(s.framesProcessed, 5);
}

TEST_F(RenderLoopTest, AStandingBacklogIsShedAfterASecondOfPlayback) {
    const std::vector<int64_t> played = playSteadilyAfterABacklog(5 * 480 + 100, 300);
    // One jump over the five whole frames beyond the target, at the end of the first second.
    std::vector<size_t> jumps;
    for (size_t i = 1; i < played.size(); ++i) {
        if (!follows(played[i], played[i - 1])) jumps.push_back(i);
    }
    ASSERT_EQ(jumps.size(), 1u);
    EXPECT_EQ(jumps[0], static_cast<size_t>(RenderLoop::kBacklogWindow) - 480);
    EXPECT_TRUE(follows(played[jumps[0]], played[jumps[0] - 1], 5 * 480 + 1));
    const auto s = stats->snapshot();
    EXPECT_EQ(s.framesDropped, 5);
    EXPECT_EQ(s.underruns, 0);
    // What is left is the target and the part frame: nothing more goes, and nothing runs dry.
    EXPECT_EQ(ring->availableToRead(), 1440 + 100 - 480);
}

TEST_F(RenderLoopTest, LessThanAFrameBeyondTheTargetStays) {
    const std::vector<int64_t> played = playSteadilyAfterABacklog(479, 300);
    for (size_t i = 1; i < played.size(); ++i) ASSERT_TRUE(follows(played[i], played[i - 1])) << i;
    EXPECT_EQ(stats->snapshot().framesDropped, 0);
}

TEST_F(RenderLoopTest, PartFramesCarryOverBetweenCallbacks) {
    feed(1440);
    EXPECT_EQ(render(256), doubledRamp(1.0f, 256));
    EXPECT_EQ(stats->snapshot().framesProcessed, 1);
    EXPECT_EQ(render(224), doubledRamp(257.0f, 224));  // rest of the same frame, no new read
    EXPECT_EQ(stats->snapshot().framesProcessed, 1);
    EXPECT_EQ(ring->availableToRead(), 960);
    EXPECT_EQ(render(1), doubledRamp(481.0f, 1));
    EXPECT_EQ(stats->snapshot().framesProcessed, 2);
}

TEST_F(RenderLoopTest, BypassKeepsTimingAndCountsFrames) {
    // The same input through a bypassed loop comes out at the same positions, unprocessed.
    auto bypassedRing = std::make_shared<SPSCRingBuffer>(8192);
    auto bypassedStats = std::make_shared<PipelineStats>();
    auto flag = std::make_shared<BypassFlag>();
    flag->setBypassed(true);
    DoublingEngine unused;
    RenderLoop bypassed(bypassedRing, RTProcessor{&unused, &DoublingEngine::process}, bypassedStats, 3, flag);

    const std::vector<float> input = ramp(1.0f, 4800);
    std::vector<float> processedOut, bypassedOut;
    int64_t written = 0;
    for (int callback = 0; callback < 12; ++callback) {
        if (written < 4800) {
            ASSERT_TRUE(ring->write(input.data() + written, 480));
            ASSERT_TRUE(bypassedRing->write(input.data() + written, 480));
            written += 480;
        }
        std::vector<float> a(300), b(300);
        float* ca[] = {a.data()};
        float* cb[] = {b.data()};
        loop.render(ca, 1, 300);
        bypassed.render(cb, 1, 300);
        processedOut.insert(processedOut.end(), a.begin(), a.end());
        bypassedOut.insert(bypassedOut.end(), b.begin(), b.end());
    }
    ASSERT_EQ(processedOut.size(), bypassedOut.size());
    int64_t nonSilent = 0;
    for (size_t i = 0; i < processedOut.size(); ++i) {
        EXPECT_EQ(processedOut[i], 2.0f * bypassedOut[i]) << i;
        if (bypassedOut[i] != 0.0f) ++nonSilent;
    }
    EXPECT_GT(nonSilent, 0);
    EXPECT_EQ(unused.calls, 0);
    EXPECT_EQ(bypassedStats->snapshot().framesProcessed, stats->snapshot().framesProcessed);
    EXPECT_GT(bypassedStats->snapshot().framesProcessed, 0);
}

TEST_F(RenderLoopTest, BypassTakesEffectAtTheNextFrame) {
    feed(1440);
    EXPECT_EQ(render(240), doubledRamp(1.0f, 240));
    bypass->setBypassed(true);
    auto out = render(480);
    // The rest of the already processed frame, then the next frame untouched.
    EXPECT_EQ(std::vector<float>(out.begin(), out.begin() + 240), doubledRamp(241.0f, 240));
    EXPECT_EQ(std::vector<float>(out.begin() + 240, out.end()), ramp(481.0f, 240));
    EXPECT_EQ(stats->snapshot().framesProcessed, 2);
    EXPECT_EQ(engine.calls, 1);
}

TEST_F(RenderLoopTest, ZeroFramesAfterPrimingChangesNothing) {
    feed(1440);
    render(100);
    const auto before = stats->snapshot();
    const int64_t readable = ring->availableToRead();
    float* none[] = {nullptr};
    loop.render(none, 1, 0);
    EXPECT_EQ(stats->snapshot(), before);
    EXPECT_EQ(ring->availableToRead(), readable);
    EXPECT_EQ(render(10), doubledRamp(101.0f, 10));
}

TEST_F(RenderLoopTest, EveryChannelGetsTheSameSignal) {
    std::vector<float> left(700, -1.0f), right(700, -1.0f), centre(700, -1.0f);
    float* channels[] = {left.data(), right.data(), centre.data()};
    loop.render(channels, 3, 700);
    EXPECT_EQ(left, std::vector<float>(700, 0.0f));
    EXPECT_EQ(right, left);
    EXPECT_EQ(centre, left);

    feed(1440);
    loop.render(channels, 3, 700);
    EXPECT_EQ(left, doubledRamp(1.0f, 700));
    EXPECT_EQ(right, left);
    EXPECT_EQ(centre, left);
}

// A faulty sample from the capture side must neither poison the engine's state nor reach the
// device, and neither may a faulty engine's output; bypassed frames are repaired the same way.
TEST(RenderLoopGuard, EngineAndDeviceGetOnlySoundSamples) {
    struct FaultyEngine {
        std::vector<float> seen;
        static void process(void* state, float* samples, int32_t frameCount) {
            auto* self = static_cast<FaultyEngine*>(state);
            self->seen.assign(samples, samples + frameCount);
            samples[10] = std::numeric_limits<float>::quiet_NaN();
            samples[11] = -1e30f;
        }
    };
    std::vector<float> input(480, 0.25f);
    input[0] = std::numeric_limits<float>::quiet_NaN();
    input[5] = std::numeric_limits<float>::infinity();
    input[479] = 1e30f;
    std::vector<float> repaired(480, 0.25f);
    repaired[0] = 0.0f;
    repaired[5] = 0.0f;
    repaired[479] = 16.0f;

    for (bool bypassed : {false, true}) {
        SCOPED_TRACE(bypassed ? "bypassed" : "processed");
        auto ring = std::make_shared<SPSCRingBuffer>(4096);
        auto stats = std::make_shared<PipelineStats>();
        auto bypass = std::make_shared<BypassFlag>();
        bypass->setBypassed(bypassed);
        FaultyEngine engine;
        RenderLoop loop(ring, RTProcessor{&engine, &FaultyEngine::process}, stats, 1, bypass);
        ASSERT_TRUE(ring->write(input.data(), 480));
        std::vector<float> out(480, -1.0f);
        float* channels[] = {out.data()};
        loop.render(channels, 1, 480);

        std::vector<float> expected = repaired;
        if (bypassed) {
            EXPECT_TRUE(engine.seen.empty());
        } else {
            EXPECT_EQ(engine.seen, repaired);
            expected[10] = 0.0f;
            expected[11] = -16.0f;
        }
        EXPECT_EQ(out, expected);
        EXPECT_EQ(stats->snapshot().replacedSamples, bypassed ? 3 : 5);
    }
}

TEST(RenderLoopDeath, NonPositivePrimingFramesStop) {
    auto ring = std::make_shared<SPSCRingBuffer>(4096);
    auto stats = std::make_shared<PipelineStats>();
    auto bypass = std::make_shared<BypassFlag>();
    const RTProcessor noop{nullptr, [](void*, float*, int32_t) {}};
    EXPECT_DEATH(RenderLoop(ring, noop, stats, 0, bypass), "primingFrames must be positive");
    EXPECT_DEATH(RenderLoop(ring, noop, stats, -3, bypass), "primingFrames must be positive");
    EXPECT_DEATH(RenderLoop(ring, RTProcessor{}, stats, 3, bypass), "process function");
}

}  // namespace
}  // namespace wexlo
