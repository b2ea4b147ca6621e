/*
 * Runs I/O units against a simulated audio system and checks their setup rules, the samples they
 * carry, loss counting and when callbacks stop. Captured audio goes from a scripted source through
 * a device cycle to a CaptureProbe; played audio goes from a PlaybackProbe through a cycle to a
 * memory sink or a virtual device. Each probe is configured for a device before its unit is
 * started, and time moves when a test calls runCycles for one device or advance for a time span.
 * Samples are compared exactly, so the path may not scale or resample them.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "AudioHAL/AudioObject.h"
#include "AudioHAL/PropertyAccess.h"
#include "AudioHAL/Simulated/SimulatedAudioSystem.h"
#include "IOProbes.h"

namespace wexlo::hal {
namespace {

using namespace std::chrono_literals;
using testing::CaptureProbe;
using testing::PlaybackProbe;
using testing::ramp;

class IOUnitTest : public ::testing::Test {
protected:
    IOUnitTest() : system(std::make_shared<SimulatedAudioSystem>()) {
        // Both devices have a 10 ms cycle: 480 frames at 48000 Hz here and 441 frames at 44100 Hz
        // below. The frame and cycle counts expected in the tests follow from this.
        mic = system->addDevice({"mic", "Mic", 2, 0, 48000.0, 480});
        speakers = system->addDevice({"speakers", "Speakers", 0, 2, 44100.0, 441});
    }

    std::shared_ptr<SimulatedAudioSystem> system;
    ObjectID mic = 0;
    ObjectID speakers = 0;
};

TEST_F(IOUnitTest, ConfigurationRulesOfTheOutputUnit) {
    IOUnit unit(system);
    StreamFormat format;
    EXPECT_EQ(unit.getStreamFormat(kScopeInput, IOUnit::kInputElement, format), kNoConnectionError);
    EXPECT_EQ(unit.initialize(), kNoConnectionError);
    EXPECT_EQ(unit.setEnableIO(kScopeGlobal, 0, true), kInvalidScopeError);
    EXPECT_EQ(unit.setEnableIO(kScopeInput, 0, true), kInvalidElementError);
    EXPECT_EQ(unit.setCurrentDevice(9999), kBadDeviceError);

    ASSERT_EQ(unit.setCurrentDevice(speakers), kNoError);
    // The output scope of the output element is the device's side of the unit. It follows the
    // current device, and setting it fails further down even with the very format it reports.
    ASSERT_EQ(unit.getStreamFormat(kScopeOutput, IOUnit::kOutputElement, format), kNoError);
    EXPECT_EQ(format, StreamFormat::floatNonInterleaved(44100.0, 2));

    // Client side: float, non-interleaved, the device's rate; any channel count.
    EXPECT_EQ(unit.setStreamFormat(kScopeInput, IOUnit::kOutputElement, StreamFormat::floatNonInterleaved(48000.0, 2)),
              kFormatNotSupportedError);
    StreamFormat interleaved = StreamFormat::floatNonInterleaved(44100.0, 2);
    interleaved.interleaved = true;
    EXPECT_EQ(unit.setStreamFormat(kScopeInput, IOUnit::kOutputElement, interleaved), kFormatNotSupportedError);
    EXPECT_EQ(unit.setStreamFormat(kScopeInput, IOUnit::kOutputElement, StreamFormat::floatNonInterleaved(44100.0, 0)),
              kFormatNotSupportedError);
    EXPECT_EQ(unit.setStreamFormat(kScopeOutput, IOUnit::kOutputElement, format), kIllegalOperationError);
    EXPECT_EQ(unit.setStreamFormat(kScopeInput, IOUnit::kOutputElement, StreamFormat::floatNonInterleaved(44100.0, 5)),
              kNoError);

    // Capture from an output-only device cannot initialise.
    ASSERT_EQ(unit.setEnableIO(kScopeInput, IOUnit::kInputElement, true), kNoError);
    // The failed attempt leaves the unit configurable: switching input off again is enough for the
    // same unit to initialise.
    EXPECT_EQ(unit.initialize(), kInvalidElementError);
    ASSERT_EQ(unit.setEnableIO(kScopeInput, IOUnit::kInputElement, false), kNoError);
    ASSERT_EQ(unit.initialize(), kNoError);
    EXPECT_EQ(unit.setMaximumFramesPerSlice(1024), kCannotDoInCurrentContextError);

    AudioBufferList empty;
    EXPECT_EQ(unit.render(nullptr, nullptr, 1, 16, &empty), kCannotDoInCurrentContextError);
    EXPECT_EQ(IOUnit(system).start(), kUninitializedError);
}

TEST_F(IOUnitTest, InstantiatesOnTheInstalledSystem) {
    // instantiate takes no system argument, so it depends on the backend installed here. The unit
    // is declared later and is therefore destroyed before this guard ends.
    ScopedBackend installed(system);
    ASSERT_TRUE(IOUnit::componentAvailable());
    std::unique_ptr<IOUnit> unit;
    ASSERT_EQ(IOUnit::instantiate(unit), kNoError);
    EXPECT_EQ(unit->setCurrentDevice(mic), kNoError);
}

TEST_F(IOUnitTest, InputCallbackRendersTheCapturedChannelsOnDemand) {
    // 960 frames fill two cycles of 480. The constant right channel differs from the ramp, so
    // exchanged channels would fail the comparison.
    const auto left = ramp(960);
    std::vector<float> right(960, -0.5f);
    system->setInputSource("mic", makeBufferSource({left, right}, false));
    CaptureProbe leftProbe(system, 4096, 0);
    CaptureProbe rightProbe(system, 4096, 1);
    ASSERT_EQ(leftProbe.configure(mic), kNoError);
    ASSERT_EQ(rightProbe.configure(mic), kNoError);
    ASSERT_EQ(leftProbe.unit->start(), kNoError);
    ASSERT_EQ(rightProbe.unit->start(), kNoError);

    system->advance(20ms);  // two 10 ms cycles

    EXPECT_EQ(leftProbe.callbacks(), 2u);
    EXPECT_EQ(leftProbe.lastFrames(), 480u);
    EXPECT_EQ(leftProbe.recorded(), left);
    EXPECT_EQ(rightProbe.recorded(), right);
}

TEST_F(IOUnitTest, RenderCallbackFeedsTheDeviceAndExtraChannelsStaySilent) {
    auto sink = std::make_shared<MemoryCaptureSink>(2, 44100);
    system->setOutputSink("speakers", sink);
    const auto signal = ramp(441 * 3);
    PlaybackProbe probe(system, signal);
    ASSERT_EQ(probe.configure(speakers, 1), kNoError);  // one client channel on a stereo device
    ASSERT_EQ(probe.unit->start(), kNoError);

    system->runCycles("speakers", 3);

    // The callback sees one buffer per client channel, not per device channel. The device's second
    // channel is still written, as zeros for the full length, so both sink channels hold 1323
    // samples.
    EXPECT_EQ(probe.lastBufferCount(), 1u);
    EXPECT_EQ(sink->channel(0), signal);
    EXPECT_EQ(sink->channel(1), std::vector<float>(signal.size(), 0.0f));
    EXPECT_EQ(sink->lastSampleRate(), 44100.0);
}

TEST_F(IOUnitTest, TwoClientsOnOneOutputAreMixed) {
    auto sink = std::make_shared<MemoryCaptureSink>(2, 441);
    system->setOutputSink("speakers", sink);
    PlaybackProbe first(system, std::vector<float>(441, 0.25f));
    PlaybackProbe second(system, std::vector<float>(441, 0.5f));
    ASSERT_EQ(first.configure(speakers), kNoError);
    ASSERT_EQ(second.configure(speakers), kNoError);
    ASSERT_EQ(first.unit->start(), kNoError);
    ASSERT_EQ(second.unit->start(), kNoError);
    system->runCycles("speakers");
    EXPECT_EQ(sink->channel(1), std::vector<float>(441, 0.75f));
}

TEST_F(IOUnitTest, LostBuffersAndSkippedPositionsReachTheLossCounters) {
    const auto signal = ramp(441 * 4);
    auto sink = std::make_shared<MemoryCaptureSink>(2, 441 * 4);
    system->setOutputSink("speakers", sink);
    system->setInputSource("mic", makeBufferSource({ramp(480 * 3), ramp(480 * 3)}, false));
    // Both units count into the same two atomics, which are declared before the probes and so
    // outlive the units that are given their addresses.
    std::atomic<int64_t> lost{0}, xruns{0};
    PlaybackProbe playback(system, signal);
    CaptureProbe capture(system, 4096);
    ASSERT_EQ(playback.configure(speakers), kNoError);
    ASSERT_EQ(capture.configure(mic), kNoError);
    ASSERT_EQ(playback.unit->setLossCounters(&lost, &xruns), kNoError);
    ASSERT_EQ(capture.unit->setLossCounters(&lost, &xruns), kNoError);
    ASSERT_EQ(playback.unit->start(), kNoError);
    ASSERT_EQ(capture.unit->start(), kNoError);
    // A running unit refuses to change its counters, so they are attached before start above.
    EXPECT_EQ(playback.unit->setLossCounters(nullptr, nullptr), kCannotDoInCurrentContextError);

    ASSERT_TRUE(system->loseBuffers("speakers", 1));
    ASSERT_TRUE(system->skipCycles("speakers", 2));
    // Both events are armed before the cycles run. One lost buffer adds 1 to lost and a skip of
    // two cycles adds 2 to xruns, so a skip counts by its length rather than as one event.
    system->runCycles("speakers", 2);
    EXPECT_EQ(lost.load(), 1);
    EXPECT_EQ(xruns.load(), 2);
    // The lost cycle's output went nowhere; the next one played on.
    const auto heard = sink->channel(0);
    // The render callback still ran for the lost cycle and used up samples 0 to 440, which is why
    // the second cycle carries 441 to 881. The skipped positions add nothing to the sink: channel
    // 0 holds 882 samples.
    EXPECT_EQ(std::vector<float>(heard.begin(), heard.begin() + 441), std::vector<float>(441, 0.0f));
    EXPECT_EQ(std::vector<float>(heard.begin() + 441, heard.end()),
              std::vector<float>(signal.begin() + 441, signal.begin() + 882));

    // A lost input cycle reads as silence; the mic's clock skipping counts on its own unit only.
    ASSERT_TRUE(system->loseBuffers("mic", 1));
    ASSERT_TRUE(system->skipCycles("mic", 3));
    system->runCycles("mic", 2);
    EXPECT_EQ(lost.load(), 2);
    EXPECT_EQ(xruns.load(), 5);
    const auto recorded = capture.recorded();
    // A lost input cycle still delivers 480 frames, so two cycles record 960 and the later audio
    // keeps its place after the gap.
    ASSERT_EQ(recorded.size(), 960u);
    EXPECT_EQ(std::vector<float>(recorded.begin(), recorded.begin() + 480), std::vector<float>(480, 0.0f));
    EXPECT_FALSE(system->loseBuffers("nothing", 1));
    EXPECT_FALSE(system->skipCycles("nothing", 1));
}

TEST_F(IOUnitTest, CallbacksStopWithStopRemovalAndRateChange) {
    CaptureProbe probe(system, 48000);
    ASSERT_EQ(probe.configure(mic), kNoError);
    ASSERT_EQ(probe.unit->start(), kNoError);
    system->runCycles("mic");
    ASSERT_EQ(probe.callbacks(), 1u);

    ASSERT_EQ(probe.unit->stop(), kNoError);
    system->runCycles("mic");
    EXPECT_EQ(probe.callbacks(), 1u);

    // A device whose rate changed under a running unit no longer calls it.
    ASSERT_EQ(probe.unit->start(), kNoError);
    system->setNominalSampleRate("mic", 44100.0);
    // The cycle is counted as a mismatch instead of being passed on at the wrong rate. Restoring
    // the old rate is enough for callbacks to resume; the unit needs no restart.
    system->runCycles("mic");
    EXPECT_EQ(probe.callbacks(), 1u);
    EXPECT_EQ(probe.unit->rateMismatchCycles(), 1u);
    system->setNominalSampleRate("mic", 48000.0);
    system->runCycles("mic");
    EXPECT_EQ(probe.callbacks(), 2u);

    // A removed device never calls again, not even under the same UID.
    system->removeDevice("mic");
    // The new device gets its own ID while the unit still holds the old one. Time for ten cycles
    // passes without a call; stop still succeeds, but start then finds no such device.
    system->addDevice({"mic", "Mic", 2, 0, 48000.0, 480});
    system->advance(100ms);
    EXPECT_EQ(probe.callbacks(), 2u);
    EXPECT_EQ(probe.unit->stop(), kNoError);
    EXPECT_EQ(probe.unit->start(), kBadDeviceError);
}

TEST_F(IOUnitTest, ClientRateMustMatchTheDeviceAtInitialisation) {
    IOUnit unit(system);
    ASSERT_EQ(unit.setCurrentDevice(speakers), kNoError);
    ASSERT_EQ(unit.setStreamFormat(kScopeInput, IOUnit::kOutputElement, StreamFormat::floatNonInterleaved(44100.0, 2)),
              kNoError);
    // The client format was valid when it was set. Since the device can change rate afterwards,
    // initialize has to compare the two again.
    system->setNominalSampleRate("speakers", 48000.0);
    EXPECT_EQ(unit.initialize(), kFormatNotSupportedError);
}

TEST_F(IOUnitTest, ADeviceReportingABrokenRateShowsItAndRunsNoIO) {
    CaptureProbe probe(system, 4800);
    ASSERT_EQ(probe.configure(mic), kNoError);
    ASSERT_EQ(probe.unit->start(), kNoError);
    ASSERT_TRUE(system->setNominalSampleRate("mic", 0.0));
    StreamFormat format;
    ASSERT_EQ(probe.unit->getStreamFormat(kScopeInput, IOUnit::kInputElement, format), kNoError);
    EXPECT_EQ(format.sampleRate, 0.0);
    system->advance(50ms);
    EXPECT_EQ(probe.callbacks(), 0u);
    const double zero = 0.0;
    EXPECT_EQ(system->setPropertyData(mic, {kPropertyNominalSampleRate}, 0, nullptr, sizeof zero, &zero),
              kIllegalOperationError);  // clients cannot ask for it
}

TEST_F(IOUnitTest, RunningUnitsMarkTheDeviceRunningSomewhere) {
    auto runningSomewhere = [&] {
        // Starts at 7 so that a read which writes nothing cannot pass for 0 or 1.
        uint32_t running = 7;
        uint32_t size = sizeof running;
        EXPECT_EQ(system->getPropertyData(speakers, {kPropertyDeviceIsRunningSomewhere}, 0, nullptr, size, &running),
                  kNoError);
        return running;
    };
    EXPECT_EQ(runningSomewhere(), 0u);
    PlaybackProbe probe(system, {});
    ASSERT_EQ(probe.configure(speakers), kNoError);
    ASSERT_EQ(probe.unit->start(), kNoError);
    EXPECT_EQ(runningSomewhere(), 1u);
    system->setRunningSomewhere("speakers", true);  // another process joins
    probe.unit.reset();                             // destruction stops the unit
    // The flag stays set because the other process still uses the device. It drops to 0 once that
    // ends, which shows that the unit gave up its own share on destruction.
    EXPECT_EQ(runningSomewhere(), 1u);
    system->setRunningSomewhere("speakers", false);
    EXPECT_EQ(runningSomewhere(), 0u);
}

TEST_F(IOUnitTest, CyclesLargerThanTheSliceLimitStillReachTheCallback) {
    // The units guard against oversized slices themselves; the device must be able to send one.
    system->addDevice({"big", "Big", 1, 0, 48000.0, 5000});
    CaptureProbe probe(system, 8192);
    ASSERT_EQ(probe.configure(system->deviceID("big")), kNoError);
    ASSERT_EQ(probe.unit->start(), kNoError);
    system->runCycles("big");
    // The 5000 frames must come in one callback; a split cycle would leave a smaller last count.
    EXPECT_EQ(probe.lastFrames(), 5000u);
    EXPECT_EQ(probe.lastStatus(), kNoError);
}

TEST_F(IOUnitTest, VirtualDevicesCarryAudioBetweenEachOther) {
    system->installDriver();
    const ObjectID virtualMic = system->deviceID("WexloMic_UID");
    const ObjectID virtualSpeaker = system->deviceID("WexloSpeaker_UID");
    const ObjectID appIO = system->deviceID("WexloAppIO_UID");

    // Send: played into App IO's output, recorded from Wexlo Mic (one cycle later).
    const auto sent = ramp(480 * 3);
    PlaybackProbe sender(system, sent);
    CaptureProbe meetingMic(system, 480 * 4);
    ASSERT_EQ(sender.configure(appIO), kNoError);
    ASSERT_EQ(meetingMic.configure(virtualMic), kNoError);
    // Receive: played into Wexlo Speaker, captured from App IO's input.
    const auto received = ramp(480 * 3, -1.0f / 4096.0f);
    PlaybackProbe meetingSpeaker(system, received);
    CaptureProbe receiver(system, 480 * 4, 1);
    ASSERT_EQ(meetingSpeaker.configure(virtualSpeaker), kNoError);
    ASSERT_EQ(receiver.configure(appIO), kNoError);
    for (auto* unit : {sender.unit.get(), meetingMic.unit.get(), meetingSpeaker.unit.get(), receiver.unit.get()}) {
        ASSERT_EQ(unit->start(), kNoError);
    }

    system->advance(40ms);

    // 40 ms is four cycles. The first brings 480 zeros because the loopback is one cycle late, and
    // the next three bring the 1440 samples played, 1920 frames in total.
    std::vector<float> expectedSend(480, 0.0f);
    expectedSend.insert(expectedSend.end(), sent.begin(), sent.end());
    EXPECT_EQ(meetingMic.recorded(), expectedSend);
    std::vector<float> expectedReceive(480, 0.0f);
    expectedReceive.insert(expectedReceive.end(), received.begin(), received.end());
    EXPECT_EQ(receiver.recorded(), expectedReceive);

    // Hiding the public devices cuts the meeting side; App IO keeps running.
    ASSERT_EQ(system->setPropertyData(system->driverPlugInID(), {fourCharCode("wvis")}, 0, nullptr, 6, "hidden"),
              kNoError);
    // The size of 6 passed above counts the letters of "hidden" without a terminating zero. These
    // counts are taken after hiding, so the next 20 ms must add nothing for the hidden mic and two
    // calls for App IO.
    const uint64_t micCalls = meetingMic.callbacks();
    const uint64_t appCalls = receiver.callbacks();
    system->advance(20ms);
    EXPECT_EQ(meetingMic.callbacks(), micCalls);
    EXPECT_EQ(receiver.callbacks(), appCalls + 2);
}

}  // namespace
}  // namespace wexlo::hal
