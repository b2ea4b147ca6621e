#include "NCCore/Realtime/PrimingTarget.h"

#include <gtest/gtest.h>

#include <limits>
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
    int64_t ceiling;
    int64_t expected;
};

class PrimingTargetStart : public ::testing::TestWithParam<BlockCase> {};

// A pipeline starts with the fewest frames with which neither device's blocks run the loop dry.
TEST_P(PrimingTargetStart, CoversTheDeviceBlocks) {
    const BlockCase c = GetParam();
    EXPECT_EQ(PrimingTarget::initialFrames(c.inputFrames, c.inputRate, c.outputFrames, c.outputRate, c.ceiling),
              c.expected);
}

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

INSTANTIATE_TEST_SUITE_P(
    Cases, PrimingTargetStart,
    ::testing::Values(BlockCase{"tenMsBlocks", 480, 48000, 480, 48000, 3, 1},
                      BlockCase{"halfFrameBlocks", 240, 48000, 160, 48000, 3, 1},  // divide a frame
                      BlockCase{"pipeWireQuantum", 256, 48000, 256, 48000, 3, 2},
                      BlockCase{"smallBlocksThatLeaveRemainders", 128, 48000, 480, 48000, 3, 2},
                      BlockCase{"oneSampleOverAFrame", 481, 48000, 480, 48000, 3, 2},
                      BlockCase{"largerOutputBlock", 480, 48000, 1024, 48000, 3, 3},
                      BlockCase{"headsetAt44k", 441, 44100, 480, 48000, 3, 1},          // exactly 480 at 48 kHz
                      BlockCase{"blockAt44kOverAFrame", 512, 44100, 480, 48000, 3, 3},  // 557.3: any remainder
                      BlockCase{"blockAt96k", 960, 96000, 480, 48000, 3, 1},
                      BlockCase{"sizesUnknown", std::nullopt, 44100, std::nullopt, 48000, 3, 1},
                      BlockCase{"invalidRateCountsAs48k", 960, kNaN, 480, 0.0, 3, 2},
                      BlockCase{"blocksBeyondTheCeiling", 4096, 48000, 480, 48000, 3, 3},
                      BlockCase{"ceilingOfOne", 1024, 48000, 1024, 48000, 1, 1}),
    [](const ::testing::TestParamInfo<BlockCase>& info) { return std::string(info.param.name); });

void noop(void*, float*, int32_t) {}

// Capture and playback exchanging one block per cycle, as devices on one clock do: the starting
// target must keep such a route from ever running dry, and one frame fewer must not.
TEST(PrimingTargetStart, TheStartingTargetPlaysSteadyBlocksWithoutUnderruns) {
    for (uint32_t block : {480u, 256u, 240u, 128u, 512u}) {
        SCOPED_TRACE(block);
        const int64_t start = PrimingTarget::initialFrames(block, 48000, block, 48000, 8);
        auto underrunsAt = [&](int64_t frames) {
            auto ring = std::make_shared<SPSCRingBuffer>(8192);
            auto stats = std::make_shared<PipelineStats>();
            RenderLoop loop(ring, RTProcessor{nullptr, &noop}, stats, std::make_shared<PrimingTarget>(frames),
                            std::make_shared<BypassFlag>());
            std::vector<float> in(block, 0.25f), out(block);
            float* channels[] = {out.data()};
            for (int cycle = 0; cycle < 2000; ++cycle) {
                EXPECT_TRUE(ring->write(in.data(), block));
                loop.render(channels, 1, block);
            }
            // A steady route has no backlog to shed.
            if (stats->snapshot().underruns == 0) {
                EXPECT_EQ(stats->snapshot().framesDropped, 0);
            }
            return stats->snapshot().underruns;
        };
        EXPECT_EQ(underrunsAt(start), 0);
        if (start > 1) {
            EXPECT_GT(underrunsAt(start - 1), 0);
        }
    }
}

TEST(PrimingTarget, RisesOneFramePerUnderrunUpToTheCeilingAndNeverFalls) {
    PrimingTarget target(1, 3);
    EXPECT_EQ(target.frames(), 1);
    EXPECT_EQ(target.raiseAfterUnderrun(), 2);
    EXPECT_EQ(target.raiseAfterUnderrun(), 3);
    EXPECT_EQ(target.raiseAfterUnderrun(), 3);
    EXPECT_EQ(target.frames(), 3);

    PrimingTarget fixed(3);
    EXPECT_EQ(fixed.raiseAfterUnderrun(), 3);
}

TEST(PrimingTargetDeath, OutOfRangeStopsTheProcess) {
    EXPECT_DEATH(PrimingTarget(4, 3), "0 <= initial <= ceiling");
    EXPECT_DEATH(PrimingTarget(-1), "0 <= initial <= ceiling");
    EXPECT_DEATH(
        {
            PrimingTarget target(1, 3);
            target.startAt(4);
        },
        "0 <= initial <= ceiling");
    EXPECT_DEATH(PrimingTarget::initialFrames(480, 48000, 480, 48000, 0), "at least one frame");
}

// The render loop primes with the current target, and every underrun makes the next priming
// one frame deeper, up to the ceiling.
TEST(RenderLoopAdaptivePriming, EachUnderrunRePrimesOneFrameDeeper) {
    auto ring = std::make_shared<SPSCRingBuffer>(8192);
    auto stats = std::make_shared<PipelineStats>();
    auto target = std::make_shared<PrimingTarget>(1, 3);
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

    for (int64_t expectedTarget : {2, 3, 3}) {
        SCOPED_TRACE(expectedTarget);
        EXPECT_TRUE(render());   // the rest of the frame in hand, then an underrun
        EXPECT_FALSE(render());  // re-priming
        EXPECT_EQ(target->frames(), expectedTarget);
        EXPECT_EQ(loop.primingSamples(), expectedTarget * 480);
        feed(expectedTarget * 480 - 1);
        EXPECT_FALSE(render());
        feed(1);
        // Primed again; play until only part of a frame is left in hand.
        for (int64_t frame = 0; frame < expectedTarget - 1; ++frame) {
            EXPECT_TRUE(render());
            EXPECT_TRUE(render());
        }
        EXPECT_TRUE(render());
    }
    const auto s = stats->snapshot();
    EXPECT_EQ(s.underruns, 3);
    EXPECT_EQ(s.reprimes, 3);
}

}  // namespace
}  // namespace wexlo
