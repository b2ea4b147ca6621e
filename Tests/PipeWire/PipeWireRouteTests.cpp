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
#include "NCCore/Offline/SoundFile.h"
#include "NCCore/Pipeline/LatencyEstimate.h"
#include "NCCore/Pipeline/RecvPipeline.h"
#include "NCCore/Pipeline/SendPipeline.h"
#include "Pipeline/EndToEndSupport.h"
#include "Pipeline/FailureLog.h"
#include "PrivatePipeWire.h"
#include "Support/SignalMetrics.h"

namespace wexlo {
namespace {

using namespace std::chrono_literals;
using testing::ChildProcess;
using testing::eventually;
using testing::FailureLog;
using testing::linkPorts;

std::string recordingPath(const std::string& name) {
    return ::testing::TempDir() + "/" + name;
}

// Two channels of one recording stream, so both are on one sample clock.
struct TwoChannels {
    std::vector<float> first;
    std::vector<float> second;
};

TwoChannels readTwoChannels(const std::string& path) {
    SoundFile file = SoundFile::openForReading(path);
    std::vector<float> interleaved(static_cast<size_t>(file.frames() * file.channels()));
    const int64_t frames = file.readFrames(interleaved.data(), file.frames());
    TwoChannels out;
    for (int64_t i = 0; i < frames; ++i) {
        out.first.push_back(interleaved[static_cast<size_t>(i * file.channels())]);
        out.second.push_back(interleaved[static_cast<size_t>(i * file.channels() + 1)]);
    }
    return out;
}

// Records `first` and `second` (output ports) side by side, as a meeting app records a device.
std::unique_ptr<ChildProcess> startRecorder(const std::string& path, const std::string& first,
                                            const std::string& second) {
    auto recorder = std::make_unique<ChildProcess>(std::vector<std::string>{
        "pw-record", "--target", "0", "-P", "{ node.name = wexlo-test-recorder }", "--channels", "2", "--rate",
        "48000", "--format", "f32", path});
    EXPECT_TRUE(linkPorts(first, "wexlo-test-recorder:input_FL"));
    EXPECT_TRUE(linkPorts(second, "wexlo-test-recorder:input_FR"));
    return recorder;
}

// Plays a mono file into the stand-in microphone (a virtual source takes no stream by itself).
std::unique_ptr<ChildProcess> playIntoMicrophone(const std::string& file) {
    auto player = std::make_unique<ChildProcess>(std::vector<std::string>{
        "pw-play", "--target", "0", "-P", "{ node.name = wexlo-test-player }", file});
    EXPECT_TRUE(linkPorts("wexlo-test-player:output_MONO", "wexlo-test-mic:input_MONO"));
    return player;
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
        if (at >= 0 && at < static_cast<int64_t>(signal.size())) out[static_cast<size_t>(i)] = signal[static_cast<size_t>(at)];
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
// the server may skip a cycle of the recorder or the player now and then, which shifts the
// recording by a quantum; one shift must not hide what the route did everywhere else.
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

// Runs a recorded scenario until pw-play delivered the clip intact (the recorded input matches
// it: its SI-SDR against the clean speech is that of the noisy clip, about 5 dB), at most three
// times. On a loaded machine the tools themselves drop audio now and then; the route's own
// result is judged only on a run whose input arrived whole.
RouteMeasurement measureUntilThePlayerDeliversWhole(const std::function<TwoChannels()>& record) {
    const std::vector<float> noisy = testing::readMono(testing::audioFixture("demo_noisy.wav"));
    const std::vector<float> clean = testing::readMono(testing::audioFixture("demo_clean.wav"));
    RouteMeasurement m;
    for (int attempt = 0; attempt < 3; ++attempt) {
        m = measure(record(), noisy, clean);
        if (m.inputSiSdr > 0.0) break;
    }
    return m;
}

class PipeWireRoutes : public testing::PipeWireSuite {};

TEST_F(PipeWireRoutes, SendRouteDenoisesTheMicrophoneIntoWexloMicAfterTheEstimatedDelay) {
    const std::string noisy = testing::audioFixture("demo_noisy.wav");
    const std::vector<float> clean = testing::readMono(testing::audioFixture("demo_clean.wav"));
    SendPipelineConfig config;
    config.input = "wexlo-test-mic";
    config.engine = EngineKind::rnnoise;
    SendPipeline pipeline(config);
    FailureLog failures;
    pipeline.start(failures.handler());
    const RouteMeasurement m = measureUntilThePlayerDeliversWhole([&] {
        const std::string path = recordingPath("send.wav");
        auto recorder = startRecorder(path, "wexlo-test-mic:capture_MONO", "WexloMic_UID:capture_FL");
        auto player = playIntoMicrophone(noisy);
        // Graph time, not wall time: on a loaded machine the graph may fall behind the clock.
        EXPECT_TRUE(player->waitForExit(60s));
        std::this_thread::sleep_for(500ms);
        recorder->stop();
        return readTwoChannels(path);
    });
    const LatencyEstimate estimate = testing::estimateOf(pipeline);
    const auto stats = pipeline.stats()->snapshot();
    pipeline.stop();
    EXPECT_TRUE(failures.all().empty());

    EXPECT_NEAR(static_cast<double>(m.inputFrames), static_cast<double>(clean.size()), 4800.0);
    EXPECT_GE(m.outputActiveFrames, m.inputFrames - 2400) << "the denoised speech arrives whole";
    EXPECT_GT(m.outputSiSdr, m.inputSiSdr + 1.0) << "input " << m.inputSiSdr << " dB, output " << m.outputSiSdr << " dB, lag " << m.lag;
    // Both channels were recorded in one graph cycle by cycle, so the two device buffers of the
    // estimate do not show in the lag (as with the simulated devices); added back, the delay is
    // within one quantum (the 10 ms the route asks for) of the estimate. The server runs the graph
    // at the power of two below that, so where the route primes within a cycle moves the delay
    // by up to two of its own cycles.
    EXPECT_NEAR(static_cast<double>(m.lag) + estimate.deviceMs * 48.0, estimate.totalMs() * 48.0, 480.0)
        << "lag " << m.lag << " samples, estimate " << estimate.totalMs() << " ms";
    RecordProperty("lag_samples", static_cast<int>(m.lag));
    EXPECT_EQ(stats.captureErrors, 0);
}

TEST_F(PipeWireRoutes, ReceiveRouteDenoisesWhatIsPlayedIntoWexloSpeakerOntoTheHeadphones) {
    const std::string noisy = testing::audioFixture("demo_noisy.wav");
    RecvPipelineConfig config;
    config.output = "wexlo-test-headphones";
    config.engine = EngineKind::rnnoise;
    RecvPipeline pipeline(config);
    FailureLog failures;
    pipeline.start(failures.handler());
    const RouteMeasurement m = measureUntilThePlayerDeliversWhole([&] {
        const std::string path = recordingPath("recv.wav");
        auto recorder = startRecorder(path, "WexloSpeaker_UID:monitor_FL", "wexlo-test-headphones:monitor_FL");
        // A meeting application playing into the speaker it was given.
        ChildProcess player({"pw-play", "--target", "WexloSpeaker_UID", noisy});
        EXPECT_TRUE(player.waitForExit(60s));
        std::this_thread::sleep_for(500ms);
        recorder->stop();
        return readTwoChannels(path);
    });
    const auto stats = pipeline.stats()->snapshot();
    pipeline.stop();
    EXPECT_TRUE(failures.all().empty());
    RecordProperty("underruns", static_cast<int>(stats.underruns));
    EXPECT_GE(m.outputActiveFrames, m.inputFrames - 2400) << "the meeting audio arrives whole";
    EXPECT_GT(m.outputSiSdr, m.inputSiSdr + 1.0) << "input " << m.inputSiSdr << " dB, output " << m.outputSiSdr << " dB, lag " << m.lag;
}

}  // namespace
}  // namespace wexlo

