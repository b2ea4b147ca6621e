#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>

#include "../Units/FaultyBackend.h"
#include "AudioHAL/AudioObject.h"
#include "AudioHAL/Simulated/SimulatedAudioSystem.h"
#include "NCCore/Devices/DeviceError.h"
#include "NCCore/Pipeline/LatencyEstimate.h"
#include "NCCore/Pipeline/PipelineError.h"
#include "NCCore/Pipeline/RecvPipeline.h"
#include "NCCore/Pipeline/RecvPipelineError.h"
#include "NCCore/Pipeline/SendPipeline.h"
#include "NCCore/Units/AUHALError.h"

namespace wexlo {
namespace {

const std::string kSmallModel = std::string(WEXLO_SOURCE_ROOT) + "/Tests/fixtures/korvel/dfn3_small.tar.gz";

class PipelineTest : public ::testing::Test {
protected:
    PipelineTest()
        : system(std::make_shared<hal::SimulatedAudioSystem>()),
          faulty(std::make_shared<testing::FaultyBackend>(system)),
          scoped(faulty) {
        system->installDriver();
        system->addDevice({"usb-mic", "USB Mic", 1, 0, 48000.0, 480});
        system->addDevice({"headphones", "Headphones", 0, 2, 48000.0, 480});
        system->addDevice({"headset", "Headset", 1, 2, 44100.0, 441});
    }

    static SendPipelineConfig send(std::string input, std::optional<std::string> output = std::nullopt,
                                   EngineKind engine = EngineKind::passthrough) {
        SendPipelineConfig config;
        config.input = std::move(input);
        config.output = std::move(output);
        config.engine = engine;
        config.dfn3ModelPath = kSmallModel;
        return config;
    }
    static RecvPipelineConfig recv(std::string output, EngineKind engine = EngineKind::passthrough) {
        RecvPipelineConfig config;
        config.output = std::move(output);
        config.engine = engine;
        config.dfn3ModelPath = kSmallModel;
        return config;
    }

    std::shared_ptr<hal::SimulatedAudioSystem> system;
    std::shared_ptr<testing::FaultyBackend> faulty;
    hal::ScopedBackend scoped;
};

TEST_F(PipelineTest, SendPlaysIntoAppIOUnlessAnotherOutputIsNamed) {
    for (const std::optional<std::string>& output :
         {std::optional<std::string>{}, std::optional<std::string>{"Wexlo App IO"},
          std::optional<std::string>{"WexloAppIO_UID"}}) {
        SendPipeline pipeline(send("USB Mic", output));
        EXPECT_EQ(pipeline.inputDevice().uid, "usb-mic");
        EXPECT_EQ(pipeline.outputDevice().uid, "WexloAppIO_UID");
    }
    SendPipeline toHeadphones(send("usb-mic", "Headphones"));
    EXPECT_EQ(toHeadphones.outputDevice().uid, "headphones");
    EXPECT_TRUE(toHeadphones.warnings().empty());
}

template <typename Error>
void expectRefused(const std::function<void()>& build, typename Error::Case expectedCase, const std::string& text) {
    try {
        build();
        ADD_FAILURE() << "no error, expected: " << text;
    } catch (const Error& error) {
        EXPECT_EQ(error.errorCase(), expectedCase);
        EXPECT_EQ(std::string(error.what()), text);
    }
}

TEST_F(PipelineTest, DevicesThatWouldLoopOrCannotWorkAreRefusedWithTheirText) {
    using C = PipelineError::Case;
    expectRefused<PipelineError>([&] { SendPipeline p(send("Wexlo Mic")); }, C::virtualDeviceAsInput,
                                 "Input \"Wexlo Mic\" is a Wexlo virtual device; capturing it would loop through the "
                                 "driver. Use a physical microphone for send (use `recv` for the receive side).");
    // Checked before the channels: the speaker has none on the input side.
    expectRefused<PipelineError>([&] { SendPipeline p(send("WexloSpeaker_UID", "Headphones")); },
                                 C::virtualDeviceAsInput,
                                 "Input \"Wexlo Speaker\" is a Wexlo virtual device; capturing it would loop through "
                                 "the driver. Use a physical microphone for send (use `recv` for the receive side).");
    expectRefused<PipelineError>([&] { SendPipeline p(send("USB Mic", "Wexlo Speaker")); }, C::virtualDeviceAsOutput,
                                 "Output \"Wexlo Speaker\" is a public Wexlo virtual device; writing to it feeds the "
                                 "receive path. Omit --output to use the hidden \"Wexlo App IO\" (routed to Wexlo "
                                 "Mic), or pick a real playback device.");
    expectRefused<PipelineError>([&] { SendPipeline p(send("Headphones", "Headset")); }, C::noInputChannels,
                                 "Device \"Headphones\" has no input channels; pick a capture device with --input.");
    expectRefused<PipelineError>([&] { SendPipeline p(send("USB Mic", "usb-mic")); }, C::noOutputChannels,
                                 "Device \"USB Mic\" has no output channels; pick a playback device with --output.");
    expectRefused<PipelineError>([&] { SendPipeline p(send("Headset", "headset")); }, C::inputEqualsOutput,
                                 "Input and output resolve to the same device (\"Headset\"); that would self-loop.");
    // Both public virtual devices, by name or UID, in the roles that would loop ("Wexlo App IO"
    // is hidden from the device list, so no user can pick it).
    for (const char* device : {"Wexlo Speaker", "WexloMic_UID"}) {
        SCOPED_TRACE(device);
        const std::string name = std::string(device) == "WexloMic_UID" ? "Wexlo Mic" : device;
        expectRefused<RecvPipelineError>([&] { RecvPipeline p(recv(device)); },
                                         RecvPipelineError::Case::outputIsVirtualDevice,
                                         "Output \"" + name +
                                             "\" is a Wexlo virtual device. To prevent a feedback loop, specify a "
                                             "physical playback device (for example, External Headphones) with "
                                             "--output.");
    }
    expectRefused<PipelineError>([&] { SendPipeline p(send("USB Mic", "WexloMic_UID")); }, C::virtualDeviceAsOutput,
                                 "Output \"Wexlo Mic\" is a public Wexlo virtual device; writing to it feeds the "
                                 "receive path. Omit --output to use the hidden \"Wexlo App IO\" (routed to Wexlo "
                                 "Mic), or pick a real playback device.");

    system->uninstallDriver();
    expectRefused<PipelineError>([&] { SendPipeline p(send("USB Mic")); }, C::virtualDeviceMissing,
                                 "Virtual device (UID WexloAppIO_UID) was not found. The Wexlo driver is not "
                                 "installed or is outdated and does not include \"Wexlo App IO\". Reinstall the "
                                 "driver with scripts/install_driver.sh (or \"Reinstall Driver\" in the menu).");
    expectRefused<RecvPipelineError>([&] { RecvPipeline p(recv("Headphones")); },
                                     RecvPipelineError::Case::appIONotFound,
                                     "Virtual device \"Wexlo App IO\" was not found. The Wexlo driver is not installed "
                                     "or is outdated and does not include \"Wexlo App IO\". Reinstall the driver with "
                                     "scripts/install_driver.sh (or \"Reinstall Driver\" in the menu), then set the "
                                     "meeting app's output (speaker) to \"Wexlo Speaker\".");
    // A device that does not exist is the catalogue's error, unchanged.
    try {
        SendPipeline p(send("No Such Mic"));
        ADD_FAILURE();
    } catch (const DeviceError& error) {
        EXPECT_EQ(error.errorCase(), DeviceError::Case::notFound);
    }
}

TEST_F(PipelineTest, SelfLoopIsRefusedBeforeAnyUnitTouchesTheDevice) {
    // Binding a unit to the headset would fail; the refusal must come first.
    faulty->ioRateOverride[system->deviceID("headset")] = 0.0;
    expectRefused<PipelineError>([&] { SendPipeline p(send("Headset", "Headset")); },
                                 PipelineError::Case::inputEqualsOutput,
                                 "Input and output resolve to the same device (\"Headset\"); that would self-loop.");
}

TEST_F(PipelineTest, RealtimeEngineRunsInThePlaybackUnitThreadedOneBetweenTwoRings) {
    SendPipeline rnnoise(send("USB Mic", std::nullopt, EngineKind::rnnoise));
    EXPECT_EQ(rnnoise.engineName(), "rnnoise");
    EXPECT_FALSE(rnnoise.usesProcessingThread());
    EXPECT_FALSE(rnnoise.hasProcessedRing());
    EXPECT_EQ(rnnoise.playback().suppressor()->name(), "rnnoise");
    // 48 kHz devices granting 10 ms buffers, no converter, no thread: engine (one RNNoise frame),
    // three priming frames and two device buffers.
    const LatencyEstimate estimate(rnnoise.engineLatencySamples(), 1440, rnnoise.inputDeviceBufferFrames(),
                                   rnnoise.outputDeviceBufferFrames(), rnnoise.usesProcessingThread(),
                                   rnnoise.inputConfiguredSampleRate(), rnnoise.outputConfiguredSampleRate(),
                                   rnnoise.converterLatencyMilliseconds());
    EXPECT_DOUBLE_EQ(estimate.totalMs(), 10.0 + 30.0 + 20.0);
    // Its own estimate primes as deep as it starts: one frame holds a 10 ms block.
    EXPECT_EQ(rnnoise.primingSamples(), 480);
    EXPECT_DOUBLE_EQ(rnnoise.latencyEstimate().totalMs(), 10.0 + 10.0 + 20.0);

    SendPipeline dfn3(send("USB Mic", std::nullopt, EngineKind::dfn3));
    EXPECT_EQ(dfn3.engineName(), "dfn3");
    EXPECT_TRUE(dfn3.usesProcessingThread());
    EXPECT_TRUE(dfn3.hasProcessedRing());
    EXPECT_EQ(dfn3.playback().suppressor()->name(), "passthrough");
    EXPECT_EQ(dfn3.processingThreadID(), std::nullopt);
    dfn3.start();
    EXPECT_TRUE(dfn3.playback().isStarted());
    EXPECT_TRUE(dfn3.capture().isStarted());
    EXPECT_FALSE(dfn3.hasMonitor());
    dfn3.stop();
    EXPECT_EQ(dfn3.processingThreadID(), std::nullopt);
    EXPECT_FALSE(dfn3.playback().isStarted());
}

TEST_F(PipelineTest, ConfiguredRatesAreRecordedAndMismatchedBuffersWarned) {
    faulty->grantedBufferFrames[system->deviceID("usb-mic")] = 512;
    SendPipeline pipeline(send("USB Mic", "Headset"));
    EXPECT_EQ(pipeline.inputDeviceBufferFrames(), 512u);
    EXPECT_EQ(pipeline.outputDeviceBufferFrames(), 441u);
    EXPECT_EQ(pipeline.inputConfiguredSampleRate(), 48000.0);
    EXPECT_EQ(pipeline.outputConfiguredSampleRate(), 44100.0);
    ASSERT_EQ(pipeline.warnings().size(), 1u);
    EXPECT_EQ(pipeline.warnings()[0],
              "USB Mic uses a 512-frame IO buffer (requested 480); the ring buffer absorbs the mismatch.");
    const PipelineStats::Snapshot snapshot = pipeline.stats()->snapshot();
    EXPECT_EQ(snapshot.inputConfiguredSampleRate, 48000.0);
    EXPECT_EQ(snapshot.outputConfiguredSampleRate, 44100.0);
    EXPECT_GT(pipeline.converterLatencyMilliseconds(), 0.0);
    // 512-sample captures fall behind a 10 ms playback by up to 480 samples between two looks.
    EXPECT_EQ(pipeline.primingSamples(), 960);
}

TEST_F(PipelineTest, CaptureStartFailureLeavesNothingRunning) {
    SendPipeline pipeline(send("USB Mic", std::nullopt, EngineKind::dfn3));
    faulty->connectFailure[system->deviceID("usb-mic")] = hal::kUnspecifiedError;
    try {
        pipeline.start([](const DeviceFailure&) {});
        ADD_FAILURE() << "no error";
    } catch (const AUHALError& error) {
        EXPECT_EQ(error.operation(), "starting capture unit (microphone permission (TCC) missing?)");
    }
    EXPECT_FALSE(pipeline.playback().isStarted());
    EXPECT_FALSE(pipeline.capture().isStarted());
    EXPECT_EQ(pipeline.processingThreadID(), std::nullopt);
    EXPECT_FALSE(pipeline.hasMonitor());

    // The same pipeline starts once the device lets it.
    faulty->connectFailure.clear();
    pipeline.start([](const DeviceFailure&) {});
    EXPECT_TRUE(pipeline.capture().isStarted());
    EXPECT_TRUE(pipeline.hasMonitor());
    pipeline.stop();
    EXPECT_FALSE(pipeline.hasMonitor());
}

TEST_F(PipelineTest, PlaybackStartFailureStopsTheProcessingThread) {
    SendPipeline pipeline(send("USB Mic", "Headphones", EngineKind::dfn3));
    faulty->connectFailure[system->deviceID("headphones")] = hal::kUnspecifiedError;
    EXPECT_THROW(pipeline.start(), AUHALError);
    EXPECT_FALSE(pipeline.capture().isStarted());
    EXPECT_EQ(pipeline.processingThreadID(), std::nullopt);
}

TEST_F(PipelineTest, ReceiveCapturesAppIOAndPlaysOnThePhysicalDevice) {
    RecvPipeline pipeline(recv("Headset", EngineKind::rnnoise));
    EXPECT_EQ(pipeline.inputDevice().uid, "WexloAppIO_UID");
    EXPECT_EQ(pipeline.outputDevice().uid, "headset");
    EXPECT_EQ(pipeline.outputConfiguredSampleRate(), 44100.0);
    EXPECT_EQ(pipeline.engineName(), "rnnoise");
    pipeline.setBypassed(true);
    EXPECT_TRUE(pipeline.isBypassed());
}

TEST_F(PipelineTest, NonPositivePrimingOrRingIsAProgrammingError) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    SendPipelineConfig noPriming = send("USB Mic");
    noPriming.primingFrames = 0;
    EXPECT_DEATH({ SendPipeline p(noPriming); }, "primingFrames must be positive");
    SendPipelineConfig noRing = send("USB Mic");
    noRing.ringCapacity = 0;
    EXPECT_DEATH({ SendPipeline p(noRing); }, "ringCapacity must be positive");
}

TEST(LatencyEstimateTest, AddsEveryStageOfThePath) {
    const LatencyEstimate rnnoise(480, 1440, 480u, 480u, false, 48000.0, 48000.0, 0.0);
    EXPECT_DOUBLE_EQ(rnnoise.engineMs, 10.0);
    EXPECT_DOUBLE_EQ(rnnoise.primingMs, 30.0);
    EXPECT_DOUBLE_EQ(rnnoise.deviceMs, 20.0);
    EXPECT_DOUBLE_EQ(rnnoise.totalMs(), 60.0);
    EXPECT_DOUBLE_EQ(LatencyEstimate(960, 1440, 480u, 480u, false, 48000.0, 48000.0, 0.0).totalMs(), 70.0);

    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Bad rates count as 48 kHz, absent buffers as 10 ms, bad converter values as nothing.
    const LatencyEstimate fallback(0, 480, std::nullopt, std::nullopt, true, nan, -1.0, nan);
    EXPECT_DOUBLE_EQ(fallback.deviceMs, 20.0);
    EXPECT_DOUBLE_EQ(fallback.converterMs, 0.0);
    EXPECT_DOUBLE_EQ(fallback.processingThreadMs, 0.017);
    EXPECT_DOUBLE_EQ(fallback.totalMs(), 30.017);
    EXPECT_DOUBLE_EQ(LatencyEstimate(0, 1440, std::nullopt, 512u, false, 44100.0, 48000.0, -3.0).deviceMs,
                     441.0 / 44.1 + 512.0 / 48.0);
    // A target that is no whole number of frames, as on 256-sample blocks.
    EXPECT_DOUBLE_EQ(LatencyEstimate(0, 704, 256u, 256u, false, 48000.0, 48000.0, 0.0).totalMs(),
                     704.0 / 48.0 + 32.0 / 3.0);
}

}  // namespace
}  // namespace wexlo
