#include <gtest/gtest.h>

#include "AudioHAL/AudioObject.h"
#include "AudioHAL/Selectors.h"
#include "AudioHAL/Simulated/SimulatedAudioSystem.h"
#include "NCCore/Devices/DeviceFinder.h"
#include "ScriptedBackend.h"

namespace wexlo {
namespace {

using testing::ScriptedBackend;

struct Situation {
    const char* name;
    std::optional<hal::ObjectID> resolvesTo;  // empty: UID unknown
    std::vector<hal::ObjectID> listed;
    std::optional<AudioDeviceID> lastKnownID;
    hal::Status translateStatus;
    hal::Status listStatus;
    bool disappeared;
    bool absent;
};

TEST(DeviceConfirmation, AnswersFollowTheUIDAndTheOldID) {
    const hal::Status failure = hal::kUnspecifiedError;
    const Situation situations[] = {
        // name                         resolves  listed    last  translate listing  gone   absent
        {"still there under its ID", 7, {7}, 7, 0, 0, false, false},
        {"new ID, old ID still listed", 9, {7, 9}, 7, 0, 0, false, false},
        {"new ID, old ID gone", 9, {9}, 7, 0, 0, true, false},
        {"unresolved, old ID listed", {}, {7}, 7, 0, 0, false, false},
        {"unresolved, old ID gone", {}, {}, 7, 0, 0, true, true},
        {"unresolved, no last ID", {}, {}, {}, 0, 0, true, true},
        {"resolves, no last ID", 9, {9}, {}, 0, 0, false, false},
        {"translation fails", {}, {}, 7, failure, 0, false, false},
        {"listing fails", {}, {}, 7, 0, failure, false, false},
        {"listing fails, new ID", 9, {}, 7, 0, failure, false, false},
    };
    for (const Situation& s : situations) {
        auto backend = std::make_shared<ScriptedBackend>();
        if (s.resolvesTo) {
            backend->uids["dev"] = *s.resolvesTo;
        }
        backend->listed = s.listed;
        backend->translateStatus = s.translateStatus;
        backend->listStatus = s.listStatus;
        hal::ScopedBackend installed(backend);
        EXPECT_EQ(DeviceFinder::confirmDisappearance("dev", s.lastKnownID), s.disappeared) << s.name;
        EXPECT_EQ(DeviceFinder::confirmAbsence("dev", s.lastKnownID), s.absent) << s.name;
    }
}

// The same rules through the events a real system goes through: unplug, replug under a new ID,
// a server restart, and a failing UID translation.
TEST(DeviceConfirmation, FollowsUnplugReplugAndRestartOnASimulatedSystem) {
    auto system = std::make_shared<hal::SimulatedAudioSystem>();
    hal::ScopedBackend installed(system);
    system->addDevice({"other", "Other", 1, 0, 48000.0, 480});
    const AudioDeviceID first = system->addDevice({"usb", "USB Mic", 1, 0, 48000.0, 480});

    EXPECT_FALSE(DeviceFinder::confirmDisappearance("usb", first));
    EXPECT_FALSE(DeviceFinder::confirmAbsence("usb", first));
    EXPECT_FALSE(DeviceFinder::confirmDisappearance("usb", std::nullopt));

    system->removeDevice("usb");
    EXPECT_TRUE(DeviceFinder::confirmDisappearance("usb", first));
    EXPECT_TRUE(DeviceFinder::confirmDisappearance("usb", std::nullopt));
    EXPECT_TRUE(DeviceFinder::confirmAbsence("usb", first));
    EXPECT_TRUE(DeviceFinder::confirmAbsence("usb", std::nullopt));

    const AudioDeviceID second = system->addDevice({"usb", "USB Mic", 1, 0, 48000.0, 480});
    ASSERT_NE(second, first);
    EXPECT_TRUE(DeviceFinder::confirmDisappearance("usb", first));  // the instance in use is gone
    EXPECT_FALSE(DeviceFinder::confirmDisappearance("usb", second));
    EXPECT_FALSE(DeviceFinder::confirmAbsence("usb", first));  // but the device is back

    system->restartServer();
    EXPECT_TRUE(DeviceFinder::confirmDisappearance("usb", second));
    EXPECT_FALSE(DeviceFinder::confirmAbsence("usb", second));

    system->removeDevice("usb");
    system->failProperty("", hal::kPropertyTranslateUIDToDevice, hal::kScopeWildcard, hal::kUnspecifiedError);
    EXPECT_FALSE(DeviceFinder::confirmDisappearance("usb", second));
    EXPECT_FALSE(DeviceFinder::confirmAbsence("usb", second));
}

}  // namespace
}  // namespace wexlo
