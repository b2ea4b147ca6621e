// The application's watchers on a real server: the default output guard, the speaker IO monitor
// and the meeting-output probe, each against other processes' streams and beside our own.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <thread>

#include "NCBarKit/MainThread/ManualMainQueue.h"
#include "NCBarKit/OutputGuard/DefaultOutputGuard.h"
#include "NCBarKit/OutputGuard/DefaultOutputGuardStatus.h"
#include "NCBarKit/SpeakerIO/SpeakerIOMonitor.h"
#include "NCBarKit/WakeRecovery/MeetingOutputProbe.h"
#include "NCCore/Devices/DeviceFinder.h"
#include "NCCore/Pipeline/RecvPipeline.h"
#include "NCCore/Pipeline/SendPipeline.h"
#include "PrivatePipeWire.h"

namespace wexlo {
namespace {

using namespace std::chrono_literals;
using testing::ChildProcess;
using testing::eventually;

const std::string kNoisy = std::string(WEXLO_SOURCE_ROOT) + "/Tests/fixtures/audio/demo_noisy.wav";

// Both routes running with passthrough: our own streams on "Wexlo Mic" and "Wexlo Speaker".
struct OwnRoutes {
    OwnRoutes() {
        SendPipelineConfig send;
        send.input = "wexlo-test-mic";
        send.engine = EngineKind::passthrough;
        sendRoute = std::make_unique<SendPipeline>(send);
        sendRoute->start();
        RecvPipelineConfig recv;
        recv.output = "wexlo-test-headphones";
        recv.engine = EngineKind::passthrough;
        recvRoute = std::make_unique<RecvPipeline>(recv);
        recvRoute->start();
    }
    ~OwnRoutes() {
        recvRoute->stop();
        sendRoute->stop();
    }
    std::unique_ptr<SendPipeline> sendRoute;
    std::unique_ptr<RecvPipeline> recvRoute;
};

class PipeWireWatchers : public testing::PipeWireSuite {
protected:
    // Runs the main queue until `done` holds.
    bool settle(const std::function<bool()>& done, std::chrono::milliseconds timeout = 5000ms) {
        return mainQueue->runUntil(done, timeout);
    }
    std::shared_ptr<ManualMainQueue> mainQueue = std::make_shared<ManualMainQueue>();
};

TEST_F(PipeWireWatchers, DefaultOutputGuardRevertsWexloSpeakerAsDefaultOutput) {
    // A suite before may have restarted the server: wait until it has settled on its defaults.
    ASSERT_TRUE(eventually([] { return DeviceFinder::translateUIDToDevice("WexloSpeaker_UID") != 0; }, 10000ms));
    ASSERT_TRUE(
        eventually([] { return DefaultOutputGuard::currentDefaultOutput().uid == "wexlo-test-headphones"; }, 10000ms));
    DefaultOutputGuard guard([] { return std::optional<std::string>(); }, mainQueue);
    guard.start();
    // Right after start-up WirePlumber may not take a new default yet and keeps its own choice;
    // the user's pick is then made again, as a user would.
    bool reverted = false;
    for (int attempt = 0; attempt < 10 && !reverted; ++attempt) {
        DefaultOutputGuard::setDefaultOutput("WexloSpeaker_UID");
        reverted = settle([&] { return guard.status().has_value(); }, 1000ms);
    }
    ASSERT_TRUE(reverted) << "the guard saw no change; default output now "
                          << DefaultOutputGuard::currentDefaultOutput().uid;
    EXPECT_EQ(*guard.status(),
              DefaultOutputGuardStatus::revertedVirtualDefaultOutput("Wexlo Speaker", "Test Headphones").message());
    EXPECT_TRUE(eventually([] { return DefaultOutputGuard::currentDefaultOutput().uid == "wexlo-test-headphones"; }))
        << "the server's default is back on the headphones";
    guard.stop();
    mainQueue->runPending();
}

TEST_F(PipeWireWatchers, SpeakerIOMonitorCountsOtherPlayersNotOurReceiveRoute) {
    OwnRoutes routes;
    SpeakerIOMonitor monitor(mainQueue);
    monitor.start();
    EXPECT_TRUE(settle([&] { return monitor.state() == SpeakerIOState::stopped; }))
        << "only our receive route reads the speaker: state " << monitor.stateValue();
    std::this_thread::sleep_for(300ms);
    mainQueue->runPending();
    EXPECT_EQ(monitor.state(), SpeakerIOState::stopped);
    {
        ChildProcess player({"pw-play", "--target", "WexloSpeaker_UID", kNoisy});
        EXPECT_TRUE(settle([&] { return monitor.state() == SpeakerIOState::running; }))
            << "a player into Wexlo Speaker: state " << monitor.stateValue();
    }
    EXPECT_TRUE(settle([&] { return monitor.state() == SpeakerIOState::stopped; }));
    monitor.stop();
    mainQueue->runPending();
}

TEST_F(PipeWireWatchers, MeetingOutputProbeFindsARecorderOfWexloMicThatPlaysOutput) {
    OwnRoutes routes;
    std::this_thread::sleep_for(300ms);
    EXPECT_NE(MeetingOutputProbe::meetingRenderingOutput(), std::optional<bool>(true))
        << "our own streams are no meeting: " << MeetingOutputProbe::blinkContextDescription().value_or("?");
    {
        ChildProcess recorder({"pw-record", "--target", "WexloMic_UID", "/dev/null"});
        ASSERT_TRUE(eventually([] { return MeetingOutputProbe::meetingRenderingOutput().has_value(); }));
        EXPECT_EQ(MeetingOutputProbe::meetingRenderingOutput(), std::optional<bool>(false))
            << "a recorder alone plays nothing: " << MeetingOutputProbe::blinkContextDescription().value_or("?");
    }
    // One client doing both, as a meeting does: it records the mic and plays to the headphones.
    ChildProcess meeting({"pw-loopback", "--capture-props", "target.object=WexloMic_UID", "--playback-props",
                          "target.object=wexlo-test-headphones"});
    EXPECT_TRUE(eventually([] { return MeetingOutputProbe::meetingRenderingOutput() == std::optional<bool>(true); }))
        << MeetingOutputProbe::blinkContextDescription().value_or("?");
    const std::string description = MeetingOutputProbe::blinkContextDescription().value_or("");
    EXPECT_NE(description.find("pid=" + std::to_string(meeting.pid())), std::string::npos) << description;
    EXPECT_EQ(description.find("pid=" + std::to_string(getpid())), std::string::npos) << description;
}

}  // namespace
}  // namespace wexlo
