#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <atomic>
#include <condition_variable>
#include <limits>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "../AudioHAL/IOProbes.h"
#include "AudioHAL/AudioObject.h"
#include "AudioHAL/Simulated/SimulatedAudioSystem.h"
#include "EndToEndSupport.h"
#include "FailureLog.h"
#include "NCCore/Devices/DeviceError.h"
#include "NCCore/Pipeline/RecvPipeline.h"
#include "NCCore/Pipeline/SendPipeline.h"
#include "NCCore/Units/AUHALError.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define WEXLO_SANITIZED 1
#else
#define WEXLO_SANITIZED 0
#endif

namespace wexlo {
namespace {

using namespace std::chrono_literals;
using hal::SimulatedAudioSystem;
using testing::FailureLog;

const std::string kSmallModel = std::string(WEXLO_SOURCE_ROOT) + "/Tests/fixtures/korvel/dfn3_small.tar.gz";
constexpr int64_t kClipFrames = 96000;  // two seconds of the demo clip

SendPipelineConfig sendConfig(EngineKind engine) {
    SendPipelineConfig config;
    config.input = "USB Mic";
    config.engine = engine;
    config.dfn3ModelPath = kSmallModel;
    config.processingWorkgroupDeadline = 0.002;
    return config;
}

// Mic -> pipeline -> "Wexlo App IO" -> driver -> "Wexlo Mic", recorded by a meeting app's probe.
struct SendRig {
    explicit SendRig(SimulatedAudioSystem::Clocking clocking)
        : system(std::make_shared<SimulatedAudioSystem>(clocking)), scoped(system) {
        system->installDriver();
        system->addDevice({"usb-mic", "USB Mic", 1, 0, 48000.0, 480});
    }
    void listenOnWexloMic(size_t capacity) {
        meetingApp = std::make_unique<hal::testing::CaptureProbe>(system, capacity);
        ASSERT_EQ(meetingApp->configure(system->deviceID("WexloMic_UID")), hal::kNoError);
        ASSERT_EQ(meetingApp->unit->start(), hal::kNoError);
    }

    std::shared_ptr<SimulatedAudioSystem> system;
    hal::ScopedBackend scoped;
    std::unique_ptr<hal::testing::CaptureProbe> meetingApp;
};

struct SendRun {
    std::vector<float> recorded;
    int64_t lag = 0;
    double estimateMs = 0.0;
    double deviceMs = 0.0;
    PipelineStats::Snapshot stats;
};

// Plays the first two seconds of the noisy clip into the microphone, on the simulated clock.
SendRun runSendStepped(EngineKind engine, bool bypassed, const std::vector<float>& input) {
    SendRig rig(SimulatedAudioSystem::Clocking::manual);
    rig.system->setInputSource("usb-mic", hal::makeBufferSource({input}, false));
    SendPipeline pipeline(sendConfig(engine));
    pipeline.setBypassed(bypassed);
    FailureLog failures;
    pipeline.start(failures.handler());
    rig.listenOnWexloMic(static_cast<size_t>(kClipFrames + 48000));
    rig.system->advance(2600ms);
    SendRun run;
    run.recorded = rig.meetingApp->recorded();
    run.lag = testing::bestLag(input, run.recorded, 3840, 24000, 12000);
    run.estimateMs = testing::estimateOf(pipeline).totalMs();
    run.deviceMs = testing::estimateOf(pipeline).deviceMs;
    run.stats = pipeline.stats()->snapshot();
    pipeline.stop();
    EXPECT_TRUE(failures.all().empty());
    return run;
}

TEST(SendEndToEnd, SpeechReachesWexloMicCompleteAfterTheEstimatedDelay) {
    const std::vector<float> input = testing::readMono(testing::audioFixture("demo_noisy.wav"), kClipFrames);
    ASSERT_EQ(static_cast<int64_t>(input.size()), kClipFrames);
    const SendRun run = runSendStepped(EngineKind::passthrough, false, input);
    ASSERT_GE(run.recorded.size(), input.size() + static_cast<size_t>(run.lag));
    // Every sample arrives, unchanged, at one fixed delay: no gap, no repeat, no dropout.
    for (size_t n = 0; n < input.size(); ++n) {
        ASSERT_EQ(run.recorded[n + static_cast<size_t>(run.lag)], input[n]) << "sample " << n;
    }
    for (int64_t n = 0; n < run.lag; ++n) {
        ASSERT_EQ(run.recorded[static_cast<size_t>(n)], 0.0f);
    }
    // Delays here are in sample positions: a simulated device hands over whole buffers at cycle
    // boundaries, so its own buffer does not show in them as it does on hardware. With the device
    // buffers added back, the delay (which includes the driver's hop to Wexlo Mic) is within one
    // device buffer of the estimate.
    EXPECT_NEAR(static_cast<double>(run.lag) + run.deviceMs * 48.0, run.estimateMs * 48.0, 480.0)
        << "lag " << run.lag << ", estimate " << run.estimateMs << " ms";
    EXPECT_EQ(run.stats.underruns, 0);
    EXPECT_EQ(run.stats.overruns, 0);
    EXPECT_EQ(run.stats.captureErrors, 0);
}

TEST(SendEndToEnd, RNNoiseOutputIsCleanerAndBypassKeepsTheTiming) {
    const std::vector<float> input = testing::readMono(testing::audioFixture("demo_noisy.wav"), kClipFrames);
    const std::vector<float> clean = testing::readMono(testing::audioFixture("demo_clean.wav"), kClipFrames);
    const SendRun plain = runSendStepped(EngineKind::passthrough, false, input);
    const SendRun bypassed = runSendStepped(EngineKind::rnnoise, true, input);
    const SendRun denoised = runSendStepped(EngineKind::rnnoise, false, input);

    // Bypass: the same samples at the same delay as without an engine.
    EXPECT_EQ(bypassed.lag, plain.lag);
    ASSERT_GE(bypassed.recorded.size(), input.size() + static_cast<size_t>(bypassed.lag));
    for (size_t n = 0; n < input.size(); ++n) {
        ASSERT_EQ(bypassed.recorded[n + static_cast<size_t>(bypassed.lag)], input[n]) << "sample " << n;
    }
    EXPECT_EQ(bypassed.stats.framesProcessed, denoised.stats.framesProcessed);

    // Denoised: one engine frame later, and closer to the clean speech than the input was.
    EXPECT_NEAR(static_cast<double>(denoised.lag), static_cast<double>(plain.lag + 480), 48.0);
    EXPECT_NEAR(static_cast<double>(denoised.lag) + denoised.deviceMs * 48.0, denoised.estimateMs * 48.0, 480.0);
    EXPECT_DOUBLE_EQ(denoised.estimateMs, plain.estimateMs + 10.0);
    const int64_t from = 4800;
    const int64_t count = kClipFrames - 2 * from;
    const double before = testing::errorEnergy(clean, input, 0, from, count);
    const double after = testing::errorEnergy(clean, denoised.recorded, denoised.lag, from, count);
    EXPECT_LT(after, 0.5 * before) << "noise energy before " << before << ", after " << after;
    EXPECT_EQ(denoised.stats.underruns, 0);
}

// A faulty driver delivers a burst of NaN in the middle of speech. The route keeps running,
// only finite audio reaches Wexlo Mic, the burst costs only itself (the recording is the one
// the same speech gives with the burst silent) and the counter shows it.
TEST(SendEndToEnd, NaNBurstIsSilencedAndCountedWithoutHarmingWhatFollows) {
    const std::vector<float> speech = testing::readMono(testing::audioFixture("demo_noisy.wav"), kClipFrames);
    constexpr size_t kBurstAt = 48000 + 123;  // mid-speech, off the frame grid
    constexpr size_t kBurst = 1000;
    std::vector<float> faulty = speech;
    std::vector<float> silenced = speech;
    std::fill_n(faulty.begin() + kBurstAt, kBurst, std::numeric_limits<float>::quiet_NaN());
    std::fill_n(silenced.begin() + kBurstAt, kBurst, 0.0f);

    const SendRun got = runSendStepped(EngineKind::rnnoise, false, faulty);
    const SendRun want = runSendStepped(EngineKind::rnnoise, false, silenced);
    ASSERT_GE(got.recorded.size(), speech.size() + static_cast<size_t>(got.lag));
    EXPECT_TRUE(std::all_of(got.recorded.begin(), got.recorded.end(), [](float s) { return std::isfinite(s); }));
    EXPECT_EQ(got.recorded, want.recorded);
    EXPECT_EQ(got.stats.replacedSamples, static_cast<int64_t>(kBurst));
    EXPECT_EQ(want.stats.replacedSamples, 0);
    EXPECT_EQ(got.stats.underruns, 0);
    // Speech after the burst reaches the meeting app.
    const size_t after = kBurstAt + kBurst + static_cast<size_t>(got.lag) + 4800;
    double energy = 0.0;
    for (size_t n = after; n < after + 24000; ++n) energy += static_cast<double>(got.recorded[n]) * got.recorded[n];
    EXPECT_GT(energy, 1e-3);
}

// The same burst through the threaded route, in real time.
TEST(SendEndToEnd, Dfn3RouteOutlivesANaNBurst) {
    std::vector<float> faulty = testing::readMono(testing::audioFixture("demo_noisy.wav"), kClipFrames);
    constexpr size_t kBurstAt = 24000;
    constexpr size_t kBurst = 4800;
    std::fill_n(faulty.begin() + kBurstAt, kBurst, std::numeric_limits<float>::quiet_NaN());
    SendRig rig(SimulatedAudioSystem::Clocking::realtime);
    SendPipeline pipeline(sendConfig(EngineKind::dfn3));
    FailureLog failures;
    pipeline.start(failures.handler());
    rig.listenOnWexloMic(4 * 48000);
    rig.system->setInputSource("usb-mic", hal::makeBufferSource({faulty}, false));
    // Wait for the burst to pass the guard, then record a second of the speech after it.
    const auto limit = std::chrono::steady_clock::now() + 10s;
    while (pipeline.stats()->snapshot().replacedSamples == 0 && std::chrono::steady_clock::now() < limit) {
        std::this_thread::sleep_for(5ms);
    }
    const size_t burstSeen = rig.meetingApp->recorded().size();
    std::this_thread::sleep_for(1200ms);
    rig.meetingApp->unit->stop();
    const PipelineStats::Snapshot stats = pipeline.stats()->snapshot();
    pipeline.stop();

    EXPECT_TRUE(failures.all().empty());
    EXPECT_GT(stats.replacedSamples, 0);
    EXPECT_LE(stats.replacedSamples, static_cast<int64_t>(kBurst));
    if (!WEXLO_SANITIZED && stats.framesDropped == 0) {
        EXPECT_EQ(stats.replacedSamples, static_cast<int64_t>(kBurst));
    }
    const std::vector<float> recorded = rig.meetingApp->recorded();
    EXPECT_TRUE(std::all_of(recorded.begin(), recorded.end(), [](float s) { return std::isfinite(s); }));
    // Past the route's delay (under 0.2 s) the speech after the burst keeps coming through.
    const size_t from = burstSeen + 9600 + kBurst;
    ASSERT_GT(recorded.size(), from + 4800) << "the route stopped delivering audio";
    double energy = 0.0;
    for (size_t n = from; n < recorded.size(); ++n) energy += static_cast<double>(recorded[n]) * recorded[n];
    EXPECT_GT(energy, 0.0);
}

// The threaded route's delay, in real time (its processing thread does not follow a stepped
// clock). In sample positions it is the estimate without the two device buffers (see the stepped
// scenario) plus the driver's one-buffer hop to Wexlo Mic; the microphone and the driver run on
// clocks of their own, whose phase moves it by up to one device buffer either way.
TEST(SendEndToEnd, Dfn3RouteDelayMatchesTheEstimate) {
    const std::vector<float> input = testing::noiseAboveTheDeepFilterBand(72000);
    SendRig rig(SimulatedAudioSystem::Clocking::realtime);
    SendPipeline pipeline(sendConfig(EngineKind::dfn3));
    FailureLog failures;
    pipeline.start(failures.handler());
    std::this_thread::sleep_for(300ms);  // primed on silence, as a running route is
    rig.listenOnWexloMic(3 * 48000);
    rig.system->setInputSource("usb-mic", hal::makeBufferSource({input}, false));
    std::this_thread::sleep_for(1800ms);
    rig.meetingApp->unit->stop();
    const PipelineStats::Snapshot stats = pipeline.stats()->snapshot();
    const LatencyEstimate estimate = testing::estimateOf(pipeline);
    pipeline.stop();
    EXPECT_TRUE(failures.all().empty());
    if (WEXLO_SANITIZED || stats.underruns != 0 || stats.framesDropped != 0) {
        GTEST_SKIP() << "the route re-primed or caught up: its delay moved by design";
    }
    const std::vector<float> recorded = rig.meetingApp->recorded();
    ASSERT_GE(recorded.size(), 60000u);
    const int64_t lag = testing::bestLag(input, recorded, 6000, 24000, 12000);
    // The capture side wakes the thread for each frame: it picks it up at once.
    const double expected = (estimate.totalMs() - estimate.processingThreadMs) * 48.0 + 480.0 /* hop */;
    EXPECT_NEAR(static_cast<double>(lag) + estimate.deviceMs * 48.0, expected, 480.0)
        << "lag " << lag << ", estimate " << estimate.totalMs() << " ms";
}

TEST(RecvEndToEnd, MeetingAudioPlaysOnA44kHzHeadsetWithoutGaps) {
    auto system = std::make_shared<SimulatedAudioSystem>(SimulatedAudioSystem::Clocking::manual);
    hal::ScopedBackend scoped(system);
    system->installDriver();
    system->addDevice({"headset", "Headset", 1, 2, 44100.0, 441});
    auto headset = std::make_shared<hal::MemoryCaptureSink>(2, 44100);
    system->setOutputSink("headset", headset);

    const std::vector<float> tone = testing::meetingTone(36000);  // 0.75 s at 48 kHz
    hal::testing::PlaybackProbe meetingApp(system, tone);
    ASSERT_EQ(meetingApp.configure(system->deviceID("WexloSpeaker_UID")), hal::kNoError);

    RecvPipelineConfig config;
    config.output = "Headset";
    config.engine = EngineKind::passthrough;
    RecvPipeline pipeline(config);
    EXPECT_EQ(pipeline.outputConfiguredSampleRate(), 44100.0);
    EXPECT_EQ(pipeline.outputDeviceBufferFrames(), 441u);
    FailureLog failures;
    pipeline.start(failures.handler());
    ASSERT_EQ(meetingApp.unit->start(), hal::kNoError);
    system->advance(1000ms);
    pipeline.stop();

    const std::vector<float> left = headset->channel(0);
    EXPECT_EQ(left, headset->channel(1));
    const auto onset = std::find_if(left.begin(), left.end(), [](float s) { return std::abs(s) > 0.05f; });
    ASSERT_NE(onset, left.end());
    const auto start = static_cast<size_t>(onset - left.begin());
    const LatencyEstimate estimate = testing::estimateOf(pipeline);
    // In sample positions, as in the send scenario: with the device buffers added back the onset
    // is within one device buffer of the estimate.
    EXPECT_NEAR(static_cast<double>(start) / 44.1 + estimate.deviceMs, estimate.totalMs(), 10.0)
        << "onset sample " << start;
    // The whole tone arrives: every 10 ms block after the onset carries it at full level.
    const size_t toneFrames = static_cast<size_t>(0.7 * 44100.0);
    ASSERT_GE(left.size(), start + toneFrames);
    int crossings = 0;
    for (size_t block = start + 441; block + 441 <= start + toneFrames; block += 441) {
        double energy = 0.0;
        for (size_t i = block; i < block + 441; ++i) {
            energy += static_cast<double>(left[i]) * left[i];
            crossings += (left[i - 1] < 0.0f) != (left[i] < 0.0f);
        }
        ASSERT_NEAR(std::sqrt(energy / 441.0), 0.5 / std::sqrt(2.0), 0.02) << "block at " << block;
    }
    EXPECT_NEAR(crossings / (2.0 * (static_cast<double>(toneFrames - 441 - 441) / 44100.0)), 1000.0, 15.0);
    const PipelineStats::Snapshot stats = pipeline.stats()->snapshot();
    EXPECT_EQ(stats.playbackConverterErrors, 0);
    EXPECT_EQ(stats.underruns, 0);
    EXPECT_TRUE(failures.all().empty());
}

// The receive route in real time on a 44.1 kHz headset, plain and through the processing thread
// (bypassed: the test model's random weights would reshape the tone).
class RealtimeRecv : public ::testing::TestWithParam<EngineKind> {};

TEST_P(RealtimeRecv, MeetingToneReachesTheHeadsetWhole) {
    auto system = std::make_shared<SimulatedAudioSystem>(SimulatedAudioSystem::Clocking::realtime);
    hal::ScopedBackend scoped(system);
    system->installDriver();
    system->addDevice({"headset", "Headset", 1, 2, 44100.0, 441});
    auto headset = std::make_shared<hal::MemoryCaptureSink>(2, 3 * 44100);
    system->setOutputSink("headset", headset);
    const std::vector<float> tone = testing::meetingTone(48000);  // one second at 48 kHz
    hal::testing::PlaybackProbe meetingApp(system, tone);
    ASSERT_EQ(meetingApp.configure(system->deviceID("WexloSpeaker_UID")), hal::kNoError);

    RecvPipelineConfig config;
    config.output = "Headset";
    config.engine = GetParam();
    config.dfn3ModelPath = kSmallModel;
    config.processingWorkgroupDeadline = 0.002;
    RecvPipeline pipeline(config);
    pipeline.setBypassed(GetParam() == EngineKind::dfn3);
    FailureLog failures;
    pipeline.start(failures.handler());
    std::this_thread::sleep_for(200ms);
    ASSERT_EQ(meetingApp.unit->start(), hal::kNoError);
    std::this_thread::sleep_for(1500ms);
    pipeline.stop();
    meetingApp.unit->stop();

    EXPECT_TRUE(failures.all().empty());
    const PipelineStats::Snapshot stats = pipeline.stats()->snapshot();
    EXPECT_EQ(stats.playbackConverterErrors, 0);
    EXPECT_EQ(stats.reprimes, stats.underruns);
    // The headset keeps running (and recording silence) after the route stops: compare the
    // channels over what both hold.
    const std::vector<float> left = headset->channel(0);
    const std::vector<float> right = headset->channel(1);
    ASSERT_GE(right.size(), left.size());
    EXPECT_TRUE(std::equal(left.begin(), left.end(), right.begin()));
    const auto onset = std::find_if(left.begin(), left.end(), [](float s) { return std::abs(s) > 0.05f; });
    ASSERT_NE(onset, left.end()) << "the tone never arrived";
    if (WEXLO_SANITIZED || stats.underruns != 0) {
        return;  // a stall starved the ring: the tone has a hole by design (see RealtimeSend)
    }
    // Whole: every 10 ms block of the tone after the onset carries it at full level.
    const auto start = static_cast<size_t>(onset - left.begin());
    const size_t toneFrames = static_cast<size_t>(0.95 * 44100.0);
    ASSERT_GE(left.size(), start + toneFrames);
    for (size_t block = start + 441; block + 441 <= start + toneFrames; block += 441) {
        double energy = 0.0;
        for (size_t i = block; i < block + 441; ++i) {
            energy += static_cast<double>(left[i]) * left[i];
        }
        ASSERT_NEAR(std::sqrt(energy / 441.0), 0.5 / std::sqrt(2.0), 0.02) << "block at " << block;
    }
}

INSTANTIATE_TEST_SUITE_P(Engines, RealtimeRecv, ::testing::Values(EngineKind::passthrough, EngineKind::dfn3),
                         [](const auto& info) { return std::string(rawValue(info.param)); });

// The same route on devices that run on their own clocks in real time, with every engine.
class RealtimeSend : public ::testing::TestWithParam<EngineKind> {};

TEST_P(RealtimeSend, RunsWithoutUnderrunsAndSurvivesRestarts) {
    const std::vector<float> input = testing::readMono(testing::audioFixture("demo_noisy.wav"), kClipFrames);
    SendRig rig(SimulatedAudioSystem::Clocking::realtime);
    rig.system->setInputSource("usb-mic", hal::makeBufferSource({input}, true));
    SendPipeline pipeline(sendConfig(GetParam()));
    FailureLog failures;
    rig.listenOnWexloMic(4 * 48000);
    pipeline.start(failures.handler());
    std::this_thread::sleep_for(2500ms);
    const PipelineStats::Snapshot running = pipeline.stats()->snapshot();
    // A stop and a start in the middle of the stream, as a rebuild would do.
    pipeline.stop();
    pipeline.start(failures.handler());
    std::this_thread::sleep_for(300ms);
    pipeline.stop();
    rig.meetingApp->unit->stop();

    EXPECT_TRUE(failures.all().empty());
    EXPECT_EQ(running.captureErrors, 0);
    // Under sanitizers the engines run far slower than real time; the route must keep going.
    const int64_t minimumFrames = WEXLO_SANITIZED ? 1 : 100;
    EXPECT_GE(running.framesProcessed, minimumFrames);
    if (!WEXLO_SANITIZED) {
        EXPECT_EQ(running.overruns, 0);
    }
    // The simulated devices' threads run at normal priority: on a loaded machine a stall of more
    // than the priming headroom can starve the ring. That must stay rare and always re-prime; the
    // gap-free timing itself is proven on the stepped clock above. The route starts one frame deep
    // and each underrun makes it one frame deeper, so the same stalls that cost a route primed at
    // its ceiling from the start one underrun cost this one up to one more per frame it rose, and
    // its lower in-flight limit discards up to as many more frames.
    EXPECT_EQ(running.reprimes, running.underruns);
    if (!WEXLO_SANITIZED) {  // sanitizers slow the engines past their deadlines
        const int64_t rise = PrimingTarget::kDefaultCeiling - 1;
        EXPECT_LE(running.underruns, 1 + rise);
        EXPECT_LE(running.framesDropped, 3 + rise);
    }
    const std::vector<float> recorded = rig.meetingApp->recorded();
    ASSERT_GE(recorded.size(), WEXLO_SANITIZED ? 4800u : 48000u);
    double energy = 0.0;
    for (size_t i = 0; i < recorded.size(); ++i) {
        energy += static_cast<double>(recorded[i]) * recorded[i];
    }
    EXPECT_GT(energy, 0.0);

    if (GetParam() == EngineKind::passthrough && running.underruns == 0 && !WEXLO_SANITIZED) {
        // Complete: a stretch of the first run is the looping clip, sample for sample.
        const size_t probe = 24000;
        size_t offset = input.size();
        for (size_t k = 0; k < input.size(); ++k) {
            if (k + 480 <= input.size() &&
                std::equal(recorded.begin() + probe, recorded.begin() + probe + 480, input.begin() + k)) {
                offset = k;
                break;
            }
        }
        ASSERT_LT(offset, input.size()) << "the clip is not in the recording";
        for (size_t n = 0; n < 48000; ++n) {
            ASSERT_EQ(recorded[probe + n], input[(offset + n) % input.size()]) << "sample " << n;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Engines, RealtimeSend,
                         ::testing::Values(EngineKind::passthrough, EngineKind::rnnoise, EngineKind::dfn3),
                         [](const auto& info) { return std::string(rawValue(info.param)); });

// Pipelines built, started and stopped while the microphone is unplugged and plugged back in on
// another thread: each reports at most once, nothing reports after its stop, and nothing leaks
// or races (this suite also runs under the sanitizers).
class StartStopUnplugRace : public ::testing::TestWithParam<EngineKind> {};

TEST_P(StartStopUnplugRace, EveryPipelineStopsCleanly) {
    SendRig rig(SimulatedAudioSystem::Clocking::realtime);
    const hal::SimulatedDeviceSpec micSpec{"usb-mic", "USB Mic", 1, 0, 48000.0, 480};
    rig.system->setInputSource("usb-mic", hal::makeNoiseSource(0.1f, 7));
    std::atomic<bool> done{false};
    std::thread plugging([&] {
        // Plugged in for 20 to 200 ms (long enough, at times, to build a dfn3 engine), out for 5.
        for (int cycle = 0; !done.load(); ++cycle) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20 + (cycle * 67) % 181));
            rig.system->removeDevice("usb-mic");
            std::this_thread::sleep_for(5ms);
            rig.system->addDevice(micSpec);
            rig.system->setInputSource("usb-mic", hal::makeNoiseSource(0.1f, 7));
        }
    });
    int started = 0;
    int reported = 0;
    for (int round = 0; round < 16; ++round) {
        FailureLog failures;
        size_t atStop = 0;
        try {
            SendPipeline pipeline(sendConfig(GetParam()));
            pipeline.start(failures.handler());
            ++started;
            std::this_thread::sleep_for(std::chrono::milliseconds(5 + 11 * (round % 5)));
            pipeline.stop();
            atStop = failures.all().size();
        } catch (const DeviceError&) {  // the microphone is out at this moment
        } catch (const AUHALError&) {   // or went out while a unit was being bound or started
        }
        std::this_thread::sleep_for(2ms);  // time for a late report to show
        EXPECT_LE(failures.all().size(), 1u);
        EXPECT_EQ(failures.all().size(), atStop) << "report after stop";
        reported += static_cast<int>(atStop);
    }
    done.store(true);
    plugging.join();
    EXPECT_GT(started, 0);
    RecordProperty("started", started);
    RecordProperty("reported", reported);
}

INSTANTIATE_TEST_SUITE_P(Engines, StartStopUnplugRace, ::testing::Values(EngineKind::rnnoise, EngineKind::dfn3),
                         [](const auto& info) { return std::string(rawValue(info.param)); });

TEST(DeviceFailureEndToEnd, UnpluggedMicrophoneIsReportedOnceAndThePipelineStopsCleanly) {
    SendRig rig(SimulatedAudioSystem::Clocking::realtime);
    rig.system->setInputSource("usb-mic", hal::makeNoiseSource(0.1f, 7));
    SendPipeline pipeline(sendConfig(EngineKind::dfn3));
    FailureLog failures;
    pipeline.start(failures.handler());
    std::this_thread::sleep_for(300ms);
    ASSERT_TRUE(rig.system->removeDevice("usb-mic"));
    ASSERT_TRUE(failures.waitForFirst());
    std::this_thread::sleep_for(200ms);
    pipeline.stop();
    const auto all = failures.all();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].kind, DeviceFailure::Kind::disappeared);
    EXPECT_EQ(all[0].deviceUID, "usb-mic");
    EXPECT_EQ(all[0].message, "Device \"USB Mic\" disappeared while running (unplugged?).");
    EXPECT_EQ(pipeline.processingThreadID(), std::nullopt);
}

TEST(DeviceFailureEndToEnd, RateChangeIsReportedOnce) {
    SendRig rig(SimulatedAudioSystem::Clocking::realtime);
    rig.system->setInputSource("usb-mic", hal::makeNoiseSource(0.1f, 7));
    SendPipeline pipeline(sendConfig(EngineKind::rnnoise));
    FailureLog failures;
    pipeline.start(failures.handler());
    std::this_thread::sleep_for(200ms);
    ASSERT_TRUE(rig.system->setNominalSampleRate("usb-mic", 44100.0));
    ASSERT_TRUE(failures.waitForFirst());
    ASSERT_TRUE(rig.system->setNominalSampleRate("usb-mic", 48000.0));
    std::this_thread::sleep_for(200ms);
    pipeline.stop();
    const auto all = failures.all();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].kind, DeviceFailure::Kind::sampleRateChanged);
    EXPECT_EQ(all[0].message,
              "Device \"USB Mic\" changed to 44100 Hz while running; it was configured at 48000 Hz. The audio "
              "pipeline will be rebuilt.");
    EXPECT_EQ(pipeline.stats()->snapshot().rateChanges, 1);
}

}  // namespace
}  // namespace wexlo
