#include <gtest/gtest.h>

#include "NCBarKit/Diagnostics/StatsView.h"
#include "NCBarKit/Routes/RouteQtValues.h"

namespace wexlo {
namespace {

TEST(StatsView, FiveLinesOfCountersWithTwoSpacesBetweenGroups) {
    PipelineStats::Snapshot s;
    s.framesProcessed = 1234567;
    s.underruns = 1;
    s.overruns = 2;
    s.captureConverterErrors = 3;
    s.playbackConverterErrors = 4;
    s.fifoOverruns = 5;
    s.reprimes = 6;
    s.inputConfiguredSampleRate = 44100.0;
    s.outputConfiguredSampleRate = 48000.0;
    s.rateChanges = 7;
    s.autoRebuilds = 8;
    s.ringLowWatermark = 0;
    s.ringHighWatermark = 960;
    s.framesDropped = 9;
    s.captureErrors = 10;
    s.lostCycles = 11;
    s.graphXruns = 12;
    const std::array<std::string, 5> expected = {
        "frames 1234567  underruns 1  overruns 2",
        "src_errors 3/4  fifo_drops 5  reprimes 6",
        "rates 44100/48000 Hz  changes/rebuilds 7/8",
        "ring low/high 0/960  drops 9  capture_errors 10",
        "lost_cycles 11  xruns 12",
    };
    EXPECT_EQ(StatsView::lines(s), expected);
    // The views see the published map; it reads back to the same lines.
    QStringList fromMap = StatsView().linesOf(RouteQtValues::stats(s));
    ASSERT_EQ(fromMap.size(), 5);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(fromMap[i].toStdString(), expected[static_cast<size_t>(i)]);
    EXPECT_TRUE(StatsView().linesOf(RouteQtValues::stats(std::nullopt)).isEmpty());
}

TEST(StatsView, RatesRoundHalvesAwayFromZeroAndShowQuestionMarksWhenAbsent) {
    const std::pair<std::optional<double>, std::string> cases[] = {
        {std::nullopt, "?"}, {48000.0, "48000"}, {44099.5, "44100"},  {44100.4999, "44100"}, {-0.5, "-1"},
        {0.4, "0"},          {1e300, "?"},       {std::nan(""), "?"}, {9.3e18, "?"},         {-9.3e18, "?"},
    };
    for (const auto& [rate, text] : cases) EXPECT_EQ(StatsView::rate(rate), text) << rate.value_or(-1);

    PipelineStats::Snapshot s;
    EXPECT_EQ(StatsView::lines(s)[2], "rates ?/? Hz  changes/rebuilds 0/0");
}

}  // namespace
}  // namespace wexlo
