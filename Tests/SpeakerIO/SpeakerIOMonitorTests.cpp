#include <gtest/gtest.h>

#include "AudioHAL/AudioObject.h"
#include "AudioHAL/Selectors.h"
#include "AudioHAL/Simulated/SimulatedAudioSystem.h"
#include "AudioHAL/Simulated/SimulatedMeetingApp.h"
#include "NCBarKit/Logging/CapturingLogSink.h"
#include "NCBarKit/MainThread/ManualMainQueue.h"
#include "NCBarKit/SpeakerIO/SpeakerIOMonitor.h"

namespace wexlo {
namespace {

using State = SpeakerIOState;

class SpeakerIOMonitorTest : public ::testing::Test {
protected:
    SpeakerIOMonitorTest() : system(std::make_shared<hal::SimulatedAudioSystem>()), backend(system) {
        system->addDevice({"phones", "Headphones", 0, 2});
        monitor.onStateChange = [this](State state) { changes.push_back(state); };
    }
    ~SpeakerIOMonitorTest() override {
        monitor.stop();
        mainQueue->runPending();  // undelivered notifications hold the queue
    }
    std::vector<std::string> lines() { return sink->messages(LogCategory::speakerIO); }
    hal::ObjectID speakerID() { return system->deviceID("WexloSpeaker_UID"); }
    void settle() { mainQueue->runPending(); }

    std::shared_ptr<hal::SimulatedAudioSystem> system;
    hal::ScopedBackend backend;
    std::shared_ptr<ManualMainQueue> mainQueue = std::make_shared<ManualMainQueue>();
    std::shared_ptr<CapturingLogSink> sink = std::make_shared<CapturingLogSink>();
    SpeakerIOMonitor monitor{mainQueue, DiagnosticLog(LogCategory::speakerIO, sink)};
    std::vector<State> changes;
};

TEST_F(SpeakerIOMonitorTest, FollowsAMeetingApplicationsRealIO) {
    monitor.start();
    EXPECT_EQ(monitor.state(), State::unavailable);
    EXPECT_TRUE(changes.empty());
    system->installDriver();
    settle();
    EXPECT_EQ(monitor.state(), State::stopped);

    hal::SimulatedMeetingApp app(system, 4242, "com.example.meeting");
    app.start();
    settle();
    EXPECT_EQ(monitor.state(), State::running);
    app.stallOutput();
    settle();
    EXPECT_EQ(monitor.state(), State::stopped);
    EXPECT_EQ(changes, (std::vector<State>{State::stopped, State::running, State::stopped}));
    EXPECT_EQ(lines(), (std::vector<std::string>{
                           "speaker playback IO: start -> unavailable",
                           "speaker playback IO: unavailable -> stopped",
                           "speaker playback IO: stopped -> running",
                           "speaker playback IO: running -> stopped",
                       }));
}

TEST_F(SpeakerIOMonitorTest, FirstPublishIsLoggedEvenWhenTheStateDoesNotChange) {
    system->installDriver();
    monitor.start();
    EXPECT_EQ(lines(), std::vector<std::string>{"speaker playback IO: start -> stopped"});
    EXPECT_EQ(changes, std::vector<State>{State::stopped});
    monitor.refresh();  // nothing new: no line, no call
    EXPECT_EQ(lines().size(), 1u);
    EXPECT_EQ(changes.size(), 1u);
}

TEST_F(SpeakerIOMonitorTest, FollowsTheSpeakerThroughADriverReinstall) {
    system->installDriver();
    hal::SimulatedMeetingApp app(system, 4242, "com.example.meeting");
    app.start();
    monitor.start();
    settle();
    const hal::ObjectID first = speakerID();
    ASSERT_EQ(monitor.deviceID(), first);
    EXPECT_EQ(monitor.state(), State::running);
    EXPECT_EQ(system->listenerCount(first), 1u);

    system->uninstallDriver();
    settle();
    EXPECT_EQ(monitor.state(), State::unavailable);
    EXPECT_EQ(monitor.deviceID(), std::nullopt);
    EXPECT_EQ(system->listenerCount(first), 0u);

    system->installDriver();
    settle();
    const hal::ObjectID second = speakerID();
    EXPECT_NE(second, first);
    EXPECT_EQ(monitor.deviceID(), second);
    EXPECT_EQ(system->listenerCount(second), 1u);
    app.settle();  // it re-opens the new device from its own thread
    settle();
    EXPECT_EQ(monitor.state(), State::running);

    system->restartServer();
    settle();
    EXPECT_EQ(monitor.deviceID(), speakerID());
    EXPECT_EQ(system->listenerCount(speakerID()), 1u);
    app.settle();
    settle();
    EXPECT_EQ(monitor.state(), State::running);
}

TEST_F(SpeakerIOMonitorTest, AnUnreadableRunningStateIsUnavailable) {
    system->installDriver();
    monitor.start();
    system->failProperty("WexloSpeaker_UID", hal::kPropertyDeviceIsRunningSomewhere, hal::kScopeWildcard,
                         hal::kUnspecifiedError);
    monitor.refresh();
    EXPECT_EQ(monitor.state(), State::unavailable);
    EXPECT_EQ(lines().back(), "speaker playback IO: stopped -> unavailable");
}

TEST_F(SpeakerIOMonitorTest, RestartingKeepsOneListenerOfEachKind) {
    system->installDriver();
    monitor.start();
    monitor.start();
    monitor.stop();
    EXPECT_EQ(system->listenerCount(hal::kSystemObject), 0u);
    EXPECT_EQ(system->listenerCount(speakerID()), 0u);
    EXPECT_EQ(monitor.state(), State::stopped);  // stop keeps the published state
    monitor.start();
    EXPECT_EQ(system->listenerCount(hal::kSystemObject), 1u);
    EXPECT_EQ(system->listenerCount(speakerID()), 1u);

    // A refused registration leaves the monitor working from refreshes.
    monitor.stop();
    system->failListenerRegistration("WexloSpeaker_UID", hal::kPropertyDeviceIsRunningSomewhere,
                                     hal::kUnspecifiedError);
    monitor.start();
    EXPECT_EQ(system->listenerCount(speakerID()), 0u);
    system->setRunningSomewhere("WexloSpeaker_UID", true);
    settle();
    EXPECT_EQ(monitor.state(), State::stopped);
    monitor.refresh();
    EXPECT_EQ(monitor.state(), State::running);
}

}  // namespace
}  // namespace wexlo
