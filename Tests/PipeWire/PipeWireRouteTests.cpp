#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <iostream>
#include <thread>
#include <vector>

#include "NCCore/Devices/DeviceFinder.h"
#include "NCCore/Pipeline/LatencyEstimate.h"
#include "NCCore/Pipeline/RecvPipeline.h"
#include "NCCore/Pipeline/SendPipeline.h"
#include "Pipeline/EndToEndSupport.h"
#include "Pipeline/FailureLog.h"
#include "PrivatePipeWire.h"
#include "Support/SignalMetrics.h"
#include "wexlo-harness/PlayRecord.h"

namespace wexlo {
namespace {

using namespace std::chrono_literals;
using testing::FailureLog;

// Two channels recorded side by side on the graph's positions, so both are on one sample clock.
struct TwoChannels {
    std::vector<float> first;
    std::vector<float> second;
    int64_t lateCycles = 0;  // the harness's cycles that read a position already served
};

// Plays the clip into `playTo` and records `first` and `second` (output ports) from inside this
// process, as wexlo-harness does: every sample on its graph position, so a cycle the harness
// misses leaves a gap in place and never shifts the recording.
TwoChannels playAndRecord(const std::vector<float>& clip, const std::string& playTo, const harness::PortRef& first,
                          const harness::PortRef& second) {
    harness::PlayRecordOptions options;
    options.clip = clip;
    options.playTo = {playTo, ""};
    options.record = {first, second};
    options.tailFrames = 24000;
    // Graph time, not wall time: on a loaded machine the graph may fall behind the clock.
    options.timeout = 60s;
    harness::PlayRecordResult result = harness::playAndRecord(options);
    EXPECT_EQ(result.error, "");
    if (!result.error.empty()) return {};
    if (result.skippedPositions != 0 || result.lostCycles != 0) {
        std::cout << "the harness missed " << result.skippedPositions << " positions and " << result.lostCycles
                  << " cycles (left in place as gaps)\n";
    }
    return {std::move(result.channels[0]), std::move(result.channels[1]), result.lateCycles};
}

// The span of `signal` whose level is above silence.
std::pair<int64_t, int64_t> activeSpan(const std::vector<float>& signal) {
    int64_t first = -1, last = -1;
    for (size_t i = 0; i < signal.size(); ++i) {
        if (std::abs(signal[i]) > 1e-4f) {
            if (first < 0) first = static_cast<int64_t>(i);
            last = static_cast<int64_t>(i);
        }
    }
    return {first, last};
}

std::vector<float> slice(const std::vector<float>& signal, int64_t from, int64_t count) {
    std::vector<float> out(static_cast<size_t>(count), 0.0f);
    for (int64_t i = 0; i < count; ++i) {
        const int64_t at = from + i;
        if (at >= 0 && at < static_cast<int64_t>(signal.size()))
            out[static_cast<size_t>(i)] = signal[static_cast<size_t>(at)];
    }
    return out;
}

struct RouteMeasurement {
    int64_t lag = 0;           // median over the blocks
    double inputSiSdr = 0.0;   // medians over the blocks
    double outputSiSdr = 0.0;  // the input's plus the median gain
    int64_t inputFrames = 0;
    int64_t outputActiveFrames = 0;
};

// The lag (searched within `from` ... `from + range`) at which `recording` best matches `reference`.
int64_t lagOf(const std::vector<float>& reference, const std::vector<float>& recording, int64_t from, int64_t range) {
    from = std::max<int64_t>(0, from);
    const auto candidate = slice(recording, from, static_cast<int64_t>(reference.size()) + range);
    return from + testing::bestLag(reference, candidate, range, 0, static_cast<int64_t>(reference.size()));
}

double median(std::vector<double> values) {
    if (values.empty()) return 0.0;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// `recording.first` is the route's input, `second` its output; `noisy` what was played, `clean`
// the speech in it. Measured in half-second blocks, each aligned on its own: on a loaded machine
// a route that loses audio shifts the recording from there on; one shift must not hide what the
// route did everywhere else (its counters tell of the loss).
RouteMeasurement measure(const TwoChannels& recording, const std::vector<float>& noisy,
                         const std::vector<float>& clean) {
    RouteMeasurement m;
    const auto [start, end] = activeSpan(recording.first);
    EXPECT_GE(start, 0) << "nothing reached the route's input";
    if (start < 0) return m;
    const int64_t offset = lagOf(slice(noisy, 24000, 12000), recording.first, start + 24000 - 4800, 9600) - 24000;
    m.inputFrames = end - offset + 1;
    const int64_t routeLag =
        lagOf(slice(recording.first, offset + 24000, 24000), recording.second, offset + 24000, 9600) - offset - 24000;
    const auto [outStart, outEnd] = activeSpan(slice(recording.second, offset + routeLag, m.inputFrames));
    m.outputActiveFrames = outStart < 0 ? 0 : outEnd - outStart + 1;
    constexpr int64_t kBlock = 24000;
    std::vector<double> lags, inputs, outputs, gains;
    // The first half second is left out: the engines adapt to the noise there.
    const int64_t last = std::min<int64_t>(m.inputFrames, static_cast<int64_t>(clean.size())) - kBlock / 2;
    for (int64_t block = kBlock; block + kBlock <= last; block += kBlock) {
        const auto reference = slice(clean, block, kBlock);
        const int64_t in = lagOf(slice(noisy, block, kBlock), recording.first, offset + block - 1024, 2048);
        const auto input = slice(recording.first, in, kBlock);
        const int64_t out = lagOf(input, recording.second, in + routeLag - 1024, 2048);
        lags.push_back(static_cast<double>(out - in));
        inputs.push_back(testing::siSdr(input, reference));
        outputs.push_back(testing::siSdr(slice(recording.second, out, kBlock), reference));
        gains.push_back(outputs.back() - inputs.back());
    }
    if (std::getenv("WEXLO_TEST_VERBOSE")) {
        for (size_t i = 0; i < lags.size(); ++i) std::cout << lags[i] << " " << inputs[i] << " " << outputs[i] << "\n";
    }
    m.lag = static_cast<int64_t>(median(lags));
    m.inputSiSdr = median(inputs);
    m.outputSiSdr = m.inputSiSdr + median(gains);
    return m;
}

class PipeWireRoutes : public testing::PipeWireSuite {};

// What the harness plays into the stand-in headphones comes back from their monitor bit for bit,
// at one lag all through: it cannot slip by itself. A cycle it misses on a loaded machine is a
// silent gap in place (nothing played, nothing recorded there), never a shift.
TEST_F(PipeWireRoutes, TheHarnessRecordsWhatItPlaysAtOneLagBitForBit) {
    const std::vector<float> clip = testing::readMono(testing::audioFixture("demo_noisy.wav"));
    const TwoChannels got = playAndRecord(clip, "wexlo-test-headphones", {"wexlo-test-headphones", "monitor_FL"},
                                          {"wexlo-test-headphones", "monitor_FR"});
    ASSERT_EQ(got.first.size(), clip.size() + 24000);
    EXPECT_EQ(got.first, got.second) << "both ports on one clock";
    const auto sameAt = [&](size_t lag, size_t from, size_t count) {
        return std::equal(clip.begin() + static_cast<long>(from), clip.begin() + static_cast<long>(from + count),
                          got.first.begin() + static_cast<long>(lag + from));
    };
    size_t lag = 0;
    // Two places, in case the harness missed a cycle in one of them.
    while (lag < 8192 && !sameAt(lag, 24000, 2400) && !sameAt(lag, 96000, 2400)) ++lag;
    ASSERT_LT(lag, 8192u) << "the clip never came back whole";
    constexpr size_t kBlock = 128;  // below any quantum, so a missed cycle spans whole blocks
    size_t matched = 0, silent = 0, blocks = 0;
    for (size_t from = 0; from + kBlock <= clip.size(); from += kBlock, ++blocks) {
        if (sameAt(lag, from, kBlock)) {
            ++matched;
        } else if (std::all_of(got.first.begin() + static_cast<long>(lag + from),
                               got.first.begin() + static_cast<long>(lag + from + kBlock),
                               [](float x) { return x == 0.0f; })) {
            ++silent;
        }
    }
    // A cycle woken late plays and records a position already served: the quanta around it are
    // rough (at most two, 1024 frames each at most), but what follows stays in place.
    EXPECT_LE(blocks - matched - silent, static_cast<size_t>(got.lateCycles) * 2 * (1024 / kBlock))
        << "blocks came back neither whole nor silent: the recording moved";
    EXPECT_GT(matched, blocks * 9 / 10);
    RecordProperty("lag_samples", static_cast<int>(lag));
}

TEST_F(PipeWireRoutes, SendRouteDenoisesTheMicrophoneIntoWexloMicAfterTheEstimatedDelay) {
    const std::vector<float> clean = testing::readMono(testing::audioFixture("demo_clean.wav"));
    SendPipelineConfig config;
    config.input = "wexlo-test-mic";
    config.engine = EngineKind::rnnoise;
    SendPipeline pipeline(config);
    FailureLog failures;
    pipeline.start(failures.handler());
    const std::vector<float> noisy = testing::readMono(testing::audioFixture("demo_noisy.wav"));
    const RouteMeasurement m = measure(
        playAndRecord(noisy, "wexlo-test-mic", {"wexlo-test-mic", "capture_MONO"}, {"WexloMic_UID", "capture_FL"}),
        noisy, clean);
    const LatencyEstimate estimate = testing::estimateOf(pipeline);
    const auto stats = pipeline.stats()->snapshot();
    pipeline.stop();
    EXPECT_TRUE(failures.all().empty());

    EXPECT_NEAR(static_cast<double>(m.inputFrames), static_cast<double>(clean.size()), 4800.0);
    EXPECT_GE(m.outputActiveFrames, m.inputFrames - 2400) << "the denoised speech arrives whole";
    EXPECT_GT(m.outputSiSdr, m.inputSiSdr + 1.0)
        << "input " << m.inputSiSdr << " dB, output " << m.outputSiSdr << " dB, lag " << m.lag;
    // Both channels were recorded in one graph cycle by cycle, so the two device buffers of the
    // estimate do not show in the lag (as with the simulated devices); added back, the delay is
    // within one quantum (the 10 ms the route asks for) of the estimate. The server runs the graph
    // at the power of two below that, so where the route primes within a cycle moves the delay
    // by up to two of its own cycles.
    EXPECT_NEAR(static_cast<double>(m.lag) + estimate.deviceMs * 48.0, estimate.totalMs() * 48.0, 480.0)
        << "lag " << m.lag << " samples, estimate " << estimate.totalMs() << " ms";
    RecordProperty("lag_samples", static_cast<int>(m.lag));
    RecordProperty("lost_cycles", static_cast<int>(stats.lostCycles));
    RecordProperty("graph_xruns", static_cast<int>(stats.graphXruns));
    EXPECT_EQ(stats.captureErrors, 0);
}

TEST_F(PipeWireRoutes, ReceiveRouteDenoisesWhatIsPlayedIntoWexloSpeakerOntoTheHeadphones) {
    RecvPipelineConfig config;
    config.output = "wexlo-test-headphones";
    config.engine = EngineKind::rnnoise;
    RecvPipeline pipeline(config);
    FailureLog failures;
    pipeline.start(failures.handler());
    const std::vector<float> noisy = testing::readMono(testing::audioFixture("demo_noisy.wav"));
    const std::vector<float> clean = testing::readMono(testing::audioFixture("demo_clean.wav"));
    // What a meeting application plays into the speaker it was given.
    const RouteMeasurement m = measure(playAndRecord(noisy, "WexloSpeaker_UID", {"WexloSpeaker_UID", "monitor_FL"},
                                                     {"wexlo-test-headphones", "monitor_FL"}),
                                       noisy, clean);
    const auto stats = pipeline.stats()->snapshot();
    pipeline.stop();
    EXPECT_TRUE(failures.all().empty());
    RecordProperty("underruns", static_cast<int>(stats.underruns));
    RecordProperty("lost_cycles", static_cast<int>(stats.lostCycles));
    RecordProperty("graph_xruns", static_cast<int>(stats.graphXruns));
    EXPECT_GE(m.outputActiveFrames, m.inputFrames - 2400) << "the meeting audio arrives whole";
    EXPECT_GT(m.outputSiSdr, m.inputSiSdr + 1.0)
        << "input " << m.inputSiSdr << " dB, output " << m.outputSiSdr << " dB, lag " << m.lag;
}

}  // namespace
}  // namespace wexlo
