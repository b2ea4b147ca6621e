#include "NCCore/Realtime/PrimingTarget.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "NCCore/Realtime/RenderLoop.h"

namespace wexlo {
namespace {

struct BlockCase {
    const char* name;
    std::optional<uint32_t> inputFrames;
    double inputRate;
    std::optional<uint32_t> outputFrames;
    double outputRate;
    int64_t expected;
};

class PrimingTargetStart : public ::testing::TestWithParam<BlockCase> {};

// A pipeline starts with the least audio in flight with which neither device's blocks run the
// loop dry; the simulation below shows that these starts hold and, where blocks move in lock
// step, that one block less does not.
TEST_P(PrimingTargetStart, CoversTheDeviceBlocks) {
    const BlockCase c = GetParam();
    EXPECT_EQ(PrimingTarget::initialSamples(c.inputFrames, c.inputRate, c.outputFrames, c.outputRate), c.expected);
}

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

INSTANTIATE_TEST_SUITE_P(
    Cases, PrimingTargetStart,
    ::testing::Values(BlockCase{"tenMsBlocks", 480, 48000, 480, 48000, 480},
                      BlockCase{"blocksThatDivideAFrame", 240, 48000, 160, 48000, 480},
                      BlockCase{"pipeWireQuantum", 256, 48000, 256, 48000, 704},
                      BlockCase{"twoQuanta", 512, 48000, 512, 48000, 960},
                      BlockCase{"captureOf512IntoTenMs", 512, 48000, 480, 48000, 960},
                      BlockCase{"tenMsIntoQuanta", 480, 48000, 256, 48000, 704},
                      BlockCase{"headsetAt44k", 441, 44100, 441, 44100, 480},  // exactly 480 at 48 kHz
                      BlockCase{"quantaAt44k", 256, 44100, 256, 48000, 983},   // 278.6: any remainder
                      BlockCase{"blockAt96k", 960, 96000, 480, 48000, 480},
                      BlockCase{"sizesUnknown", std::nullopt, 44100, std::nullopt, 48000, 480},
                      BlockCase{"invalidRateCountsAs48k", 960, kNaN, 480, 0.0, 960},
                      BlockCase{"blocksBeyondThreeFrames", 1024, 48000, 1024, 48000, 1472}),
    [](const ::testing::TestParamInfo<BlockCase>& info) { return std::string(info.param.name); });

void noop(void*, float*, int32_t) {}

// A small deterministic model of a route: a capture callback and a playback callback on one
// timeline in 48 kHz samples, and optionally a processing stage between a raw and a processed ring
// that turns whole frames over either at once or only after the next playback callback.
enum class Stage { none, fast, afterPlayback };

struct Route {
    double inputBlock;         // 48 kHz samples per capture callback, on average
    double outputBlock;        // per playback callback
    double phase = 0.0;        // how much later than the playback side's the capture side's callbacks end
    bool captureFirst = true;  // callbacks due at the same moment
    Stage stage = Stage::none;
};

struct Played {
    int64_t underruns = 0;
    int64_t framesDropped = 0;
    // Captured minus played right after the last playback callback; steady once primed.
    int64_t inFlightAfterPlayback = 0;
};

Played play(const Route& route, const std::shared_ptr<PrimingTarget>& target, int callbacks = 3000) {
    auto raw = std::make_shared<SPSCRingBuffer>(1 << 16);
    auto processed = std::make_shared<SPSCRingBuffer>(1 << 16);
    auto stats = std::make_shared<PipelineStats>();
    const bool threaded = route.stage != Stage::none;
    RenderLoop loop(threaded ? processed : raw, RTProcessor{nullptr, &noop}, stats, target,
                    std::make_shared<BypassFlag>(), nullptr, threaded ? raw : nullptr);
    std::vector<float> ones(8192, 1.0f), out(8192), frame(480);
    float* channels[] = {out.data()};
    auto turnFramesOver = [&] {
        while (raw->read(frame.data(), 480)) ASSERT_TRUE(processed->write(frame.data(), 480));
    };
    // Blocks behind a converter vary by a sample: each callback moves what the steady rate owes.
    auto blockSize = [](double block, int64_t index) {
        return static_cast<int64_t>(std::floor((index + 1) * block) - std::floor(index * block));
    };
    int64_t captured = 0, played = 0, captures = 0;
    bool frameWaitsForPlayback = false;
    Played result;
    for (int64_t callback = 0; callback < callbacks;) {
        const double captureAt = route.phase + (captures + 1) * route.inputBlock;
        const double playbackAt = (callback + 1) * route.outputBlock;
        if (captureAt < playbackAt || (captureAt == playbackAt && route.captureFirst)) {
            const int64_t n = blockSize(route.inputBlock, captures++);
            EXPECT_TRUE(raw->write(ones.data(), n));
            captured += n;
            if (route.stage == Stage::fast) turnFramesOver();
            frameWaitsForPlayback = route.stage == Stage::afterPlayback;
        } else {
            const int64_t n = blockSize(route.outputBlock, callback++);
            std::fill(out.begin(), out.begin() + n, 0.0f);
            loop.render(channels, 1, n);
            for (int64_t i = 0; i < n; ++i) played += out[static_cast<size_t>(i)] != 0.0f;
            if (frameWaitsForPlayback) turnFramesOver();
            frameWaitsForPlayback = false;
            result.inFlightAfterPlayback = captured - played;
        }
    }
    result.underruns = stats->snapshot().underruns;
    result.framesDropped = stats->snapshot().framesDropped;
    return result;
}

Played play(const Route& route, int64_t fixedTarget, int callbacks = 3000) {
    return play(route, std::make_shared<PrimingTarget>(fixedTarget), callbacks);
}

struct LockstepCase {
    const char* name;
    uint32_t block;
    Stage stage;
    bool captureFirst;
};

class PrimingTargetLockstep : public ::testing::TestWithParam<LockstepCase> {};

// Both devices on one clock with equal blocks, as on a PipeWire graph, in either order within a
// cycle, without a processing thread or with one that has each frame ready before the next
// playback callback.
// The starting target plays without an underrun and starts as soon as it is in flight (a loop
// that counted only whole frames would start a block or more later); one block less runs dry.
TEST_P(PrimingTargetLockstep, TheStartingTargetHoldsAndOneBlockLessDoesNot) {
    const LockstepCase c = GetParam();
    const int64_t target = PrimingTarget::initialSamples(c.block, 48000, c.block, 48000);
    const Route route{static_cast<double>(c.block), static_cast<double>(c.block), 0.0, c.captureFirst, c.stage};

    const Played steady = play(route, target);
    EXPECT_EQ(steady.underruns, 0);
    EXPECT_EQ(steady.framesDropped, 0);  // a steady route has no backlog to shed
    EXPECT_LT(steady.inFlightAfterPlayback, target);
    EXPECT_GE(steady.inFlightAfterPlayback + c.block, target);

    if (target > static_cast<int64_t>(c.block)) {
        EXPECT_GT(play(route, target - c.block).underruns, 0);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PrimingTargetLockstep,
    ::testing::Values(
        LockstepCase{"quantumCaptureFirst", 256, Stage::none, true},
        LockstepCase{"quantumPlaybackFirst", 256, Stage::none, false},
        LockstepCase{"quantumThreadedCaptureFirst", 256, Stage::fast, true},
        // The live graph: playback, then capture, each frame ready by the next cycle.
        LockstepCase{"quantumThreadedPlaybackFirst", 256, Stage::fast, false},
        LockstepCase{"tenMs", 480, Stage::none, true},
        LockstepCase{"tenMsThreadedPlaybackFirst", 480, Stage::fast, false},
        LockstepCase{"halfFrame", 240, Stage::none, false}, LockstepCase{"thirdOfAFrame", 160, Stage::fast, false},
        LockstepCase{"eighth", 128, Stage::none, true}, LockstepCase{"twoQuanta", 512, Stage::fast, false},
        LockstepCase{"largeBlocks", 1024, Stage::none, false}, LockstepCase{"fifthOfAFrame", 96, Stage::fast, true}),
    [](const ::testing::TestParamInfo<LockstepCase>& info) { return std::string(info.param.name); });

// Devices on clocks of their own, at any phase to each other, with unequal blocks or blocks that
// come through a converter in pieces of varying size: the starting target never runs dry.
TEST(PrimingTargetUnequalBlocks, TheStartingTargetHoldsAtAnyPhase) {
    struct Case {
        uint32_t inputFrames;
        double inputRate;
        uint32_t outputFrames;
        double outputRate;
    };
    for (const Case c : {Case{480, 48000, 256, 48000}, Case{256, 48000, 480, 48000}, Case{1024, 48000, 256, 48000},
                         Case{160, 48000, 256, 48000}, Case{512, 48000, 480, 48000}, Case{300, 48000, 256, 48000},
                         Case{256, 44100, 256, 48000}, Case{256, 48000, 512, 44100}, Case{441, 44100, 240, 48000}}) {
        const int64_t target = PrimingTarget::initialSamples(c.inputFrames, c.inputRate, c.outputFrames, c.outputRate);
        const double in = c.inputFrames * 48000.0 / c.inputRate;
        const double out = c.outputFrames * 48000.0 / c.outputRate;
        for (const Stage stage : {Stage::none, Stage::fast}) {
            for (int step = 0; step < 16; ++step) {
                const double phase = in * (step + 0.5) / 16.0;
                SCOPED_TRACE(std::to_string(in) + " into " + std::to_string(out) + ", phase " + std::to_string(phase) +
                             (stage == Stage::fast ? ", threaded" : ""));
                EXPECT_EQ(play(Route{in, out, phase, true, stage}, target, 2000).underruns, 0);
            }
        }
    }
}

// A thread that finishes a frame only after the playback callback of the cycle whose capture
// completed it, while capture comes first: the remainder counted at the start was a cycle early,
// so the route runs dry once and then holds one frame deeper.
TEST(PrimingTargetLockstep, AThreadLaterThanPlaybackCostsOneReprime) {
    auto target = std::make_shared<PrimingTarget>(704, 1440);
    EXPECT_EQ(play(Route{256, 256, 0.0, true, Stage::afterPlayback}, target).underruns, 1);
    EXPECT_EQ(target->samples(), 704 + 480);
}

TEST(PrimingTarget, RisesOneFramePerUnderrunUpToTheCeilingAndNeverFalls) {
    PrimingTarget target(704, 1440);
    EXPECT_EQ(target.samples(), 704);
    EXPECT_EQ(target.raiseAfterUnderrun(), 1184);
    EXPECT_EQ(target.raiseAfterUnderrun(), 1440);  // the last step only to the ceiling
    EXPECT_EQ(target.raiseAfterUnderrun(), 1440);
    EXPECT_EQ(target.samples(), 1440);

    PrimingTarget fixed(1440);
    EXPECT_EQ(fixed.raiseAfterUnderrun(), 1440);

    // Blocks that need more than the ceiling to play at all start above it and stay there.
    PrimingTarget large(1440, 1440);
    large.startAt(1472);
    EXPECT_EQ(large.samples(), 1472);
    EXPECT_EQ(large.ceiling(), 1472);
    EXPECT_EQ(large.raiseAfterUnderrun(), 1472);
}

TEST(PrimingTargetDeath, OutOfRangeStopsTheProcess) {
    EXPECT_DEATH(PrimingTarget(1441, 1440), "0 <= initial <= ceiling");
    EXPECT_DEATH(PrimingTarget(-1), "0 <= initial <= ceiling");
    EXPECT_DEATH(
        {
            PrimingTarget target(480, 1440);
            target.startAt(-1);
        },
        "0 <= initial <= ceiling");
}

// The render loop primes with the current target, and every underrun makes the next priming
// one frame deeper, up to the ceiling.
TEST(RenderLoopAdaptivePriming, EachUnderrunRePrimesOneFrameDeeper) {
    auto ring = std::make_shared<SPSCRingBuffer>(8192);
    auto stats = std::make_shared<PipelineStats>();
    auto target = std::make_shared<PrimingTarget>(480, 1440);
    RenderLoop loop(ring, RTProcessor{nullptr, &noop}, stats, target, std::make_shared<BypassFlag>());
    std::vector<float> out(256);
    float* channels[] = {out.data()};
    const std::vector<float> block(2000, 0.25f);
    auto render = [&] {
        std::fill(out.begin(), out.end(), -1.0f);
        loop.render(channels, 1, 256);
        return out.front() != 0.0f;  // sound rather than silence
    };
    auto feed = [&](int64_t count) { ASSERT_TRUE(ring->write(block.data(), count)); };

    feed(479);
    EXPECT_FALSE(render());
    feed(1);
    EXPECT_TRUE(render());  // one frame primes: 256 of it played, 224 left

    for (int64_t expectedFrames : {2, 3, 3}) {
        SCOPED_TRACE(expectedFrames);
        EXPECT_TRUE(render());   // the rest of the frame in hand, then an underrun
        EXPECT_FALSE(render());  // re-priming
        EXPECT_EQ(target->samples(), expectedFrames * 480);
        EXPECT_EQ(loop.primingSamples(), expectedFrames * 480);
        feed(expectedFrames * 480 - 1);
        EXPECT_FALSE(render());
        feed(1);
        // Primed again; play until only part of a frame is left in hand.
        for (int64_t frame = 0; frame < expectedFrames - 1; ++frame) {
            EXPECT_TRUE(render());
            EXPECT_TRUE(render());
        }
        EXPECT_TRUE(render());
    }
    const auto s = stats->snapshot();
    EXPECT_EQ(s.underruns, 3);
    EXPECT_EQ(s.reprimes, 3);
}

// Behind a processing thread the raw samples that make no whole frame yet count as in flight;
// whole raw frames the thread has not taken yet do not.
TEST(RenderLoopAdaptivePriming, CountsTheRawRemainderButNoWaitingFrame) {
    auto raw = std::make_shared<SPSCRingBuffer>(8192);
    auto processed = std::make_shared<SPSCRingBuffer>(8192);
    auto stats = std::make_shared<PipelineStats>();
    RenderLoop loop(processed, RTProcessor{nullptr, &noop}, stats, std::make_shared<PrimingTarget>(704),
                    std::make_shared<BypassFlag>(), nullptr, raw);
    std::vector<float> samples(2000, 0.25f), out(256);
    float* channels[] = {out.data()};
    auto sounds = [&] {
        std::fill(out.begin(), out.end(), -1.0f);
        loop.render(channels, 1, 256);
        return out.front() != 0.0f;
    };
    ASSERT_TRUE(processed->write(samples.data(), 480));
    ASSERT_TRUE(raw->write(samples.data(), 223));
    EXPECT_FALSE(sounds());  // 703 in flight
    ASSERT_TRUE(raw->write(samples.data(), 480));
    EXPECT_FALSE(sounds());  // a whole frame more that the thread has not taken: still 703
    float frame[480];
    ASSERT_TRUE(raw->read(frame, 480));
    ASSERT_TRUE(raw->write(samples.data(), 1));
    EXPECT_TRUE(sounds());  // 704
    EXPECT_EQ(stats->snapshot().reprimes, 0);
}

}  // namespace
}  // namespace wexlo
