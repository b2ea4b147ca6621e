/*
 * Runs two device probes against a simulated audio system and checks how they tell "no" from
 * "unknown". The fixture installs the simulation as the audio backend, so the probes' static calls
 * read whatever devices and processes a test has set up. Each test builds its state step by step,
 * and later expectations depend on the earlier steps. An empty optional means the question could
 * not be answered, while false is a real answer.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include "AudioHAL/AudioObject.h"
#include "AudioHAL/Selectors.h"
#include "AudioHAL/Simulated/SimulatedAudioSystem.h"
#include "NCBarKit/WakeRecovery/MeetingOutputProbe.h"
#include "NCBarKit/WakeRecovery/WexloDeviceIOProbe.h"

namespace wexlo {
namespace {

using hal::SimulatedProcessSpec;

class DeviceProbeTest : public ::testing::Test {
protected:
    DeviceProbeTest() : system(std::make_shared<hal::SimulatedAudioSystem>()), backend(system) {
        system->addDevice({"phones", "Headphones", 0, 2});
    }
    // Looked up at call time because the simulation assigns the numbers and the description prints
    // those, not the UIDs.
    std::string id(const char* uid) { return std::to_string(system->deviceID(uid)); }

    // Declared before the backend, which is constructed from it; members are initialised in
    // declaration order.
    std::shared_ptr<hal::SimulatedAudioSystem> system;
    hal::ScopedBackend backend;
};

TEST_F(DeviceProbeTest, SpeakerRunningIsUnknownWithoutTheDeviceOrItsState) {
    EXPECT_EQ(WexloDeviceIOProbe::runningSomewhere("WexloSpeaker_UID"), std::nullopt);
    system->installDriver();
    EXPECT_EQ(WexloDeviceIOProbe::runningSomewhere("WexloSpeaker_UID"), false);
    system->setRunningSomewhere("WexloSpeaker_UID", true);
    EXPECT_EQ(WexloDeviceIOProbe::runningSomewhere("WexloSpeaker_UID"), true);
    // The last good value was true, so a failed read must give unknown, not the earlier answer.
    system->failProperty("WexloSpeaker_UID", hal::kPropertyDeviceIsRunningSomewhere, hal::kScopeWildcard,
                         hal::kUnspecifiedError);
    EXPECT_EQ(WexloDeviceIOProbe::runningSomewhere("WexloSpeaker_UID"), std::nullopt);
}

TEST_F(DeviceProbeTest, MeetingOutputCountsOnlyOtherProcessesThatHoldTheMic) {
    EXPECT_EQ(MeetingOutputProbe::meetingRenderingOutput(), std::nullopt);  // no mic
    EXPECT_EQ(MeetingOutputProbe::blinkContextDescription(), std::nullopt);
    system->installDriver();
    // With the mic present but an empty process list, the two probes differ: one says unknown, the
    // other gives a sentence.
    EXPECT_EQ(MeetingOutputProbe::meetingRenderingOutput(), std::nullopt);  // no process listed
    EXPECT_EQ(MeetingOutputProbe::blinkContextDescription(), "no process holds Wexlo Mic");

    // This process feeds the mic and plays to the speaker itself: never the meeting.
    system->addProcess(
        {static_cast<int32_t>(getpid()), "jp.orvane7.wexlo", {"WexloMic_UID"}, {"WexloSpeaker_UID"}, true, true});
    // A player that does not record from the mic.
    system->addProcess({200, "org.example.player", {}, {"phones"}, false, true});
    // Processes are listed now, so the answer turns from unknown to false although both of them
    // play sound.
    EXPECT_EQ(MeetingOutputProbe::meetingRenderingOutput(), false);
    EXPECT_EQ(MeetingOutputProbe::blinkContextDescription(), "no process holds Wexlo Mic");

    // Holds the mic but is not playing yet, so it does not count until its output runs. The empty
    // bundle name is printed as "?".
    system->addProcess({300, "", {"WexloMic_UID"}, {"WexloSpeaker_UID", "phones"}, true, false});
    EXPECT_EQ(MeetingOutputProbe::meetingRenderingOutput(), false);
    system->setProcessRunning(300, true, true);
    EXPECT_EQ(MeetingOutputProbe::meetingRenderingOutput(), true);
    system->addProcess({400, "com.example.meeting", {"WexloMic_UID"}, {}, true, false});
    EXPECT_EQ(MeetingOutputProbe::blinkContextDescription(),
              "pid=300 bundle=? runningOutput=1 outputs=[" + id("WexloSpeaker_UID") + "(wexlo-speaker), " +
                  id("phones") + "(other)]; pid=400 bundle=com.example.meeting runningOutput=0 outputs=[]");

    // Unreadable details degrade one by one.
    system->failProperty("process:300", hal::kPropertyProcessIsRunningOutput, hal::kScopeWildcard,
                         hal::kUnspecifiedError);
    // An unreadable running state counts as 0, so process 300 no longer makes the answer true. An
    // unreadable pid becomes "?" and the process stays in the description.
    system->failProperty("process:400", hal::kPropertyProcessPID, hal::kScopeWildcard, hal::kUnspecifiedError);
    EXPECT_EQ(MeetingOutputProbe::meetingRenderingOutput(), false);
    EXPECT_EQ(MeetingOutputProbe::blinkContextDescription(),
              "pid=300 bundle=? runningOutput=0 outputs=[" + id("WexloSpeaker_UID") + "(wexlo-speaker), " +
                  id("phones") + "(other)]; pid=? bundle=com.example.meeting runningOutput=0 outputs=[]");

    system->failProperty("", hal::kPropertyProcessObjectList, hal::kScopeWildcard, hal::kUnspecifiedError);
    EXPECT_EQ(MeetingOutputProbe::meetingRenderingOutput(), std::nullopt);
    EXPECT_EQ(MeetingOutputProbe::blinkContextDescription(), std::nullopt);
}

}  // namespace
}  // namespace wexlo
