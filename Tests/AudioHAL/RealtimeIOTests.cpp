#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "AudioHAL/Simulated/SimulatedAudioSystem.h"
#include "IOProbes.h"

namespace wexlo::hal {
namespace {

using namespace std::chrono_literals;
using testing::CaptureProbe;
using testing::PlaybackProbe;

// Polls `condition` for up to two seconds; device threads run on their own schedule.
template <typename Condition>
bool eventually(Condition condition) {
    const auto deadline = std::chrono::steady_clock::now() + 2s;
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition()) {
            return true;
        }
        std::this_thread::sleep_for(1ms);
    }
    return condition();
}

class RealtimeIOTest : public ::testing::Test {
protected:
    std::shared_ptr<SimulatedAudioSystem> system =
        std::make_shared<SimulatedAudioSystem>(SimulatedAudioSystem::Clocking::realtime);
};

TEST_F(RealtimeIOTest, DevicesRunTheirOwnCyclesUntilStopped) {
    const ObjectID mic = system->addDevice({"mic", "Mic", 1, 0, 48000.0, 240});
    system->setInputSource("mic", makeToneSource(1000.0, 0.5f));
    CaptureProbe probe(system, 48000);
    ASSERT_EQ(probe.configure(mic), kNoError);
    ASSERT_EQ(probe.unit->start(), kNoError);
    ASSERT_TRUE(eventually([&] { return probe.callbacks() >= 4; }));
    EXPECT_EQ(probe.lastFrames(), 240u);
    const auto recorded = probe.recorded();
    ASSERT_GE(recorded.size(), 48u);
    float peak = 0.0f;
    for (size_t i = 0; i < 48; ++i) {  // one period of 1 kHz at 48 kHz
        peak = std::max(peak, recorded[i]);
    }
    EXPECT_NEAR(peak, 0.5f, 1e-3);

    ASSERT_EQ(probe.unit->stop(), kNoError);
    const uint64_t stopped = probe.callbacks();
    std::this_thread::sleep_for(20ms);  // several periods
    EXPECT_EQ(probe.callbacks(), stopped);
}

TEST_F(RealtimeIOTest, RemovingARunningDeviceEndsItsCallbacks) {
    const ObjectID speakers = system->addDevice({"speakers", "Speakers", 0, 2, 44100.0, 441});
    PlaybackProbe probe(system, std::vector<float>(44100, 0.1f));
    ASSERT_EQ(probe.configure(speakers), kNoError);
    ASSERT_EQ(probe.unit->start(), kNoError);
    ASSERT_TRUE(eventually([&] { return probe.callbacks() >= 2; }));
    ASSERT_TRUE(system->removeDevice("speakers"));
    const uint64_t after = probe.callbacks();
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(probe.callbacks(), after);
    EXPECT_EQ(probe.unit->stop(), kNoError);
}

TEST_F(RealtimeIOTest, DriverLoopsSendAudioIntoTheVirtualMic) {
    system->installDriver();
    PlaybackProbe sender(system, std::vector<float>(48000, 0.5f));
    CaptureProbe meetingMic(system, 48000);
    ASSERT_EQ(sender.configure(system->deviceID("WexloAppIO_UID")), kNoError);
    ASSERT_EQ(meetingMic.configure(system->deviceID("WexloMic_UID")), kNoError);
    ASSERT_EQ(meetingMic.unit->start(), kNoError);
    ASSERT_EQ(sender.unit->start(), kNoError);
    ASSERT_TRUE(eventually([&] {
        const auto recorded = meetingMic.recorded();
        return !recorded.empty() && recorded.back() == 0.5f;
    }));
}

TEST_F(RealtimeIOTest, ControlChangesWhileDevicesRunAreSafe) {
    const ObjectID mic = system->addDevice({"mic", "Mic", 2, 0, 48000.0, 64});
    system->addDevice({"speakers", "Speakers", 0, 2, 48000.0, 64});
    auto sink = std::make_shared<MemoryCaptureSink>(2, 48000);
    system->setOutputSink("speakers", sink);
    for (int round = 0; round < 20; ++round) {
        CaptureProbe capture(system, 4096);
        PlaybackProbe playback(system, std::vector<float>(4096, 0.25f));
        ASSERT_EQ(capture.configure(mic), kNoError);
        ASSERT_EQ(playback.configure(system->deviceID("speakers")), kNoError);
        ASSERT_EQ(capture.unit->start(), kNoError);
        ASSERT_EQ(playback.unit->start(), kNoError);
        system->setInputSource("mic", round % 2 ? makeNoiseSource(0.1f, round) : makeToneSource(440.0, 0.2f));
        system->setStreamChannels("mic", kScopeInput, 1 + round % 3);
        uint32_t frames = 32u << (round % 4);
        system->setPropertyData(mic, {fourCharCode("fsiz")}, 0, nullptr, sizeof frames, &frames);
        system->setNominalSampleRate("speakers", round % 2 ? 44100.0 : 48000.0);
        std::this_thread::sleep_for(2ms);
        // Units stop and go away at the end of the round while the devices keep running.
    }
    EXPECT_GT(sink->framesWritten(), 0u);
}

}  // namespace
}  // namespace wexlo::hal
