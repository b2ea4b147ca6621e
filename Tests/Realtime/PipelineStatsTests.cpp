#include "NCCore/Realtime/PipelineStats.h"

#include <gtest/gtest.h>

#include <bit>
#include <vector>

#include "NCCore/Realtime/BypassFlag.h"
#include "NCCore/Realtime/SPSCRingBuffer.h"

namespace wexlo {
namespace {

TEST(PipelineStats, FreshSnapshotIsAllZeroWithoutRates) {
    PipelineStats stats;
    EXPECT_EQ(stats.ringLowWatermark.load(), PipelineStats::noLowWatermark);
    const auto s = stats.snapshot();
    EXPECT_EQ(s, PipelineStats::Snapshot{});
    EXPECT_EQ(s.ringLowWatermark, 0);
    EXPECT_FALSE(s.inputConfiguredSampleRate.has_value());
    EXPECT_FALSE(s.outputConfiguredSampleRate.has_value());
    EXPECT_FALSE(s.hasConverterError());
}

TEST(PipelineStats, SnapshotCopiesEveryCounterToItsOwnField) {
    PipelineStats stats;
    // Distinct values catch a counter copied into the wrong field.
    stats.framesProcessed = 1;
    stats.underruns = 2;
    stats.overruns = 3;
    stats.captureErrors = 4;
    stats.captureConverterErrors = 5;
    stats.playbackConverterErrors = 6;
    stats.fifoOverruns = 7;
    stats.framesDropped = 8;
    stats.reprimes = 9;
    stats.rateChanges = 10;
    stats.autoRebuilds = 11;
    stats.ringLowWatermark = 12;
    stats.ringHighWatermark = 13;
    stats.inputConfiguredRateBits = std::bit_cast<uint64_t>(44100.0);
    stats.outputConfiguredRateBits = std::bit_cast<uint64_t>(96000.0);
    stats.replacedSamples = 14;
    stats.lostCycles = 15;
    stats.graphXruns = 16;
    const auto s = stats.snapshot();
    const std::vector<int64_t> got{s.framesProcessed,
                                   s.underruns,
                                   s.overruns,
                                   s.captureErrors,
                                   s.captureConverterErrors,
                                   s.playbackConverterErrors,
                                   s.fifoOverruns,
                                   s.framesDropped,
                                   s.reprimes,
                                   s.rateChanges,
                                   s.autoRebuilds,
                                   s.ringLowWatermark,
                                   s.ringHighWatermark};
    EXPECT_EQ(got, (std::vector<int64_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13}));
    EXPECT_EQ(s.inputConfiguredSampleRate, 44100.0);
    EXPECT_EQ(s.outputConfiguredSampleRate, 96000.0);
    EXPECT_EQ(s.replacedSamples, 14);
    EXPECT_EQ(s.lostCycles, 15);
    EXPECT_EQ(s.graphXruns, 16);
}

TEST(PipelineStats, ConverterErrorFromEitherSide) {
    PipelineStats capture;
    capture.captureConverterErrors = 1;
    EXPECT_TRUE(capture.snapshot().hasConverterError());
    PipelineStats playback;
    playback.playbackConverterErrors = 1;
    EXPECT_TRUE(playback.snapshot().hasConverterError());
}

TEST(PipelineStats, WatermarksWidenOnly) {
    PipelineStats stats;
    stats.updateRingWatermarks(1440);
    stats.updateRingWatermarks(960);
    stats.updateRingWatermarks(1200);
    auto s = stats.snapshot();
    EXPECT_EQ(s.ringLowWatermark, 960);
    EXPECT_EQ(s.ringHighWatermark, 1440);

    // A real zero fill is reported as 0 too, and is a genuine observation.
    stats.updateRingWatermarks(0);
    EXPECT_EQ(stats.ringLowWatermark.load(), 0);
}

TEST(PipelineStats, WatermarksFromRingFillLevel) {
    SPSCRingBuffer ring(4096);
    std::vector<float> block(1440);
    PipelineStats stats;
    ring.write(block.data(), 1440);
    stats.updateRingWatermarks(ring);
    ring.read(block.data(), 480);
    stats.updateRingWatermarks(ring);
    const auto s = stats.snapshot();
    EXPECT_EQ(s.ringLowWatermark, 960);
    EXPECT_EQ(s.ringHighWatermark, 1440);
}

TEST(PipelineStats, ControlCountersReplaceAndIncrement) {
    PipelineStats stats;
    stats.rateChanges = 99;
    stats.setControlCounters(4, 7);
    stats.incrementAutoRebuilds();
    const auto s = stats.snapshot();
    EXPECT_EQ(s.rateChanges, 4);
    EXPECT_EQ(s.autoRebuilds, 8);
}

TEST(BypassFlag, StartsOffAndToggles) {
    BypassFlag flag;
    EXPECT_FALSE(flag.isBypassed());
    flag.setBypassed(true);
    EXPECT_TRUE(flag.isBypassed());
    flag.setBypassed(false);
    EXPECT_FALSE(flag.isBypassed());
}

}  // namespace
}  // namespace wexlo
