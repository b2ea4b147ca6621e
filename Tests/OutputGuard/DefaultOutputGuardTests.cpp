/*
 * Checks that a Wexlo virtual device does not remain the system default output while a physical
 * one can replace it. The table test gives the policy a current device, an output list and a
 * fallback, then compares its decision and its memory. The fixture tests run the guard over a
 * simulated audio system: a changed default is queued on a hand-driven main queue, runPending
 * delivers it, and the guard writes a physical device back, sets its status and calls onWriteback.
 */
#include <gtest/gtest.h>

#include "AudioHAL/AudioObject.h"
#include "AudioHAL/Selectors.h"
#include "AudioHAL/Simulated/SimulatedAudioSystem.h"
#include "NCBarKit/MainThread/ManualMainQueue.h"
#include "NCBarKit/OutputGuard/DefaultOutputGuard.h"
#include "NCCore/Devices/DeviceError.h"
#include "NCCore/Devices/DeviceFinder.h"

namespace wexlo {
namespace {

// Every device made here has ID 1, no inputs and two outputs, so the rows below can tell them
// apart by UID and name alone.
AudioDeviceInfo output(std::string uid, std::string name) {
    return {1, std::move(uid), std::move(name), 0, 2, 48000.0};
}

// The target is sought in the remembered UID, then the fallback, then the first physical output,
// and a UID that is not a usable output is passed over. With "gone" remembered and "speakers" as
// fallback the result is speakers; with nothing remembered and "gone" as fallback it is phones,
// the first in the list.
TEST(DefaultOutputGuardPolicy, ChoosesLastSafeThenFallbackThenFirst) {
    const auto phones = output("phones", "Headphones");
    const auto speakers = output("speakers", "Speakers");
    const auto virtualSpeaker = output("WexloSpeaker_UID", "Wexlo Speaker");
    const auto virtualMic = AudioDeviceInfo{9, "WexloMic_UID", "Wexlo Mic", 2, 0, 48000.0};
    const auto mic = AudioDeviceInfo{8, "mic", "Mic", 1, 0, 48000.0};
    // lastSafe is the policy's memory before the call, lastSafeAfter the memory expected after it.
    // An empty expected decision leaves the current device in place.
    struct Case {
        const char* name;
        std::optional<std::string> lastSafe;
        std::vector<AudioDeviceInfo> outputs;
        std::optional<std::string> fallback;
        AudioDeviceInfo current;
        DefaultOutputGuardDecision expected;
        std::optional<std::string> lastSafeAfter;
    } cases[] = {
        {"physical default is remembered", "speakers", {phones, speakers}, "speakers", phones, {}, "phones"},
        {"last safe wins",
         "speakers",
         {phones, speakers},
         "phones",
         virtualSpeaker,
         {"speakers", DefaultOutputGuardStatus::revertedVirtualDefaultOutput("Wexlo Speaker", "Speakers")},
         "speakers"},
        {"fallback before first",
         std::nullopt,
         {phones, speakers},
         "speakers",
         virtualSpeaker,
         {"speakers", DefaultOutputGuardStatus::revertedVirtualDefaultOutput("Wexlo Speaker", "Speakers")},
         "speakers"},
        {"absent last safe, fallback",
         "gone",
         {phones, speakers},
         "speakers",
         virtualMic,
         {"speakers", DefaultOutputGuardStatus::revertedVirtualDefaultOutput("Wexlo Mic", "Speakers")},
         "speakers"},
        {"unknown fallback ignored",
         std::nullopt,
         {phones, speakers},
         "gone",
         virtualSpeaker,
         {"phones", DefaultOutputGuardStatus::revertedVirtualDefaultOutput("Wexlo Speaker", "Headphones")},
         "phones"},
        {"candidates are filtered again",
         std::nullopt,
         {virtualSpeaker, mic, speakers},
         "WexloSpeaker_UID",
         virtualSpeaker,
         {"speakers", DefaultOutputGuardStatus::revertedVirtualDefaultOutput("Wexlo Speaker", "Speakers")},
         "speakers"},
        {"no physical output",
         "phones",
         {virtualSpeaker, mic},
         "phones",
         virtualSpeaker,
         {std::nullopt, DefaultOutputGuardStatus::missingPhysicalOutputFallback("Wexlo Speaker")},
         "phones"},
    };
    for (const auto& c : cases) {
        DefaultOutputGuardPolicy policy{c.lastSafe};
        EXPECT_EQ(policy.defaultOutputChanged(c.current, c.outputs, c.fallback), c.expected) << c.name;
        // The target of a revert becomes the remembered device, so "gone" turns into "speakers".
        // Without a target the old memory stays: "phones" is kept although it is not in the list.
        EXPECT_EQ(policy.lastSafeOutputUID, c.lastSafeAfter) << c.name;
    }
    EXPECT_EQ(DefaultOutputGuardStatus::revertedVirtualDefaultOutput("Wexlo Speaker", "Headphones").message(),
              "Wexlo Speaker cannot be selected as the system default output. Reverted to Headphones.");
    EXPECT_EQ(DefaultOutputGuardStatus::missingPhysicalOutputFallback("Wexlo Mic").message(),
              "Wexlo Mic cannot be selected as the system default output, but no physical output was found to "
              "revert to.");
}

// Member order matters: backend is built from system, and guard takes mainQueue and reads fallback
// through its lambda, so those must be declared before their users.
class DefaultOutputGuardTest : public ::testing::Test {
protected:
    DefaultOutputGuardTest() : system(std::make_shared<hal::SimulatedAudioSystem>()), backend(system) {
        system->addDevice({"speakers", "Speakers", 0, 2});
        system->addDevice({"phones", "Headphones", 0, 2});
        system->addDevice({"mic", "Built-in Mic", 1, 0});
        system->installDriver();
        // The default starts on phones while the fallback is speakers, so a revert shows which of
        // the two sources was used.
        system->setDefaultDevice(hal::kScopeOutput, "phones");
        guard.onWriteback = [this] { ++writebacks; };
    }
    ~DefaultOutputGuardTest() override {
        // Stopping comes first, so the notifications drained next meet a guard that no longer
        // runs, while the members it uses still exist.
        guard.stop();
        mainQueue->runPending();  // undelivered notifications hold the queue
    }
    std::string defaultOutputUID() { return DefaultOutputGuard::currentDefaultOutput().uid; }
    void select(const char* uid) {
        ASSERT_TRUE(system->setDefaultDevice(hal::kScopeOutput, uid));
        mainQueue->runPending();
    }

    std::shared_ptr<hal::SimulatedAudioSystem> system;
    hal::ScopedBackend backend;
    std::shared_ptr<ManualMainQueue> mainQueue = std::make_shared<ManualMainQueue>();
    std::optional<std::string> fallback = "speakers";
    DefaultOutputGuard guard{[this] { return fallback; }, mainQueue};
    int writebacks = 0;
};

TEST_F(DefaultOutputGuardTest, RevertsTheVirtualSpeakerToThePreviousPhysicalDefault) {
    guard.start();
    EXPECT_TRUE(guard.isRunning());
    EXPECT_EQ(guard.status(), std::nullopt);
    select("WexloSpeaker_UID");
    EXPECT_EQ(defaultOutputUID(), "phones");  // remembered, ahead of the route's "speakers"
    EXPECT_EQ(guard.status(),
              std::string("Wexlo Speaker cannot be selected as the system default output. Reverted to Headphones."));
    EXPECT_EQ(writebacks, 1);
    mainQueue->runPending();  // the guard's own change comes back as a notification
    // The message must survive the guard's own write, although that also selects a physical
    // device. The count staying at 1 shows that the returning notification did not set off another
    // write.
    EXPECT_TRUE(guard.status().has_value());
    EXPECT_EQ(writebacks, 1);

    select("speakers");  // the user's own physical choice clears the message
    EXPECT_EQ(guard.status(), std::nullopt);
    select("WexloSpeaker_UID");
    EXPECT_EQ(defaultOutputUID(), "speakers");
    EXPECT_EQ(writebacks, 2);
}

TEST_F(DefaultOutputGuardTest, StopEndsRevertingAndStartChecksAtOnce) {
    guard.start();
    guard.stop();
    EXPECT_FALSE(guard.isRunning());
    EXPECT_EQ(system->listenerCount(hal::kSystemObject), 0u);
    select("WexloSpeaker_UID");
    EXPECT_EQ(defaultOutputUID(), "WexloSpeaker_UID");
    guard.start();
    // The virtual device was already the default before this start, so start itself must read it
    // and revert it, without the queue being run.
    EXPECT_EQ(defaultOutputUID(), "phones");  // the policy's memory survived
    EXPECT_EQ(writebacks, 1);
}

TEST_F(DefaultOutputGuardTest, OnlyVirtualOutputsLeaveTheDefaultAndSaySo) {
    system->removeDevice("speakers");
    system->removeDevice("phones");
    system->setDefaultDevice(hal::kScopeOutput, "WexloSpeaker_UID");
    // The guard first runs with a virtual default, so it has no remembered device, and its
    // fallback names one that was removed.
    guard.start();
    EXPECT_EQ(defaultOutputUID(), "WexloSpeaker_UID");
    EXPECT_EQ(guard.status(), std::string("Wexlo Speaker cannot be selected as the system default output, but no "
                                          "physical output was found to revert to."));
    EXPECT_EQ(writebacks, 0);
}

TEST_F(DefaultOutputGuardTest, FailuresBecomeStatusLines) {
    system->failListenerRegistration("", hal::kPropertyDefaultOutputDevice, hal::kUnspecifiedError);
    // Both the listener registration and the read of the default are made to fail; the status line
    // reports the read.
    system->failProperty("", hal::kPropertyDefaultOutputDevice, hal::kScopeWildcard, hal::kUnspecifiedError);
    guard.start();
    EXPECT_FALSE(guard.isRunning());
    EXPECT_EQ(guard.status(),
              "Could not check the default output guard: " +
                  DeviceError::osStatus("reading system default output", hal::kUnspecifiedError).description());

    // kNoError lifts the injected read failure, and start can be called again after one that
    // failed.
    system->failProperty("", hal::kPropertyDefaultOutputDevice, hal::kScopeWildcard, hal::kNoError);
    system->setDefaultDevice(hal::kScopeOutput, "");  // no default at all
    guard.start();
    EXPECT_EQ(guard.status(),
              "Could not check the default output guard: " +
                  DeviceError::notFound("system default output", DeviceFinder::allDevices()).description());
}

}  // namespace
}  // namespace wexlo
