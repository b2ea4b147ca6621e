#include <gtest/gtest.h>

#include <cstring>
#include <map>

#include "AudioHAL/AudioObject.h"
#include "AudioHAL/Selectors.h"
#include "AudioHAL/Simulated/SimulatedAudioSystem.h"
#include "NCCore/Devices/DeviceFinder.h"

namespace wexlo {
namespace {

// A system in exactly the state a confirmation rule asks about, including states a real server
// passes through only briefly (a UID already on a new ID while the old ID is still listed).
class ScriptedBackend final : public hal::Backend {
public:
    std::map<std::string, hal::ObjectID> uids;
    std::vector<hal::ObjectID> listed;
    hal::Status translateStatus = hal::kNoError;
    hal::Status listStatus = hal::kNoError;

    bool hasProperty(hal::ObjectID, const hal::PropertyAddress&) override { return false; }
    hal::Status isPropertySettable(hal::ObjectID, const hal::PropertyAddress&, bool&) override {
        return hal::kUnknownPropertyError;
    }
    hal::Status getPropertyDataSize(hal::ObjectID object, const hal::PropertyAddress& address, uint32_t, const void*,
                                    uint32_t& size) override {
        if (object != hal::kSystemObject || address.selector != hal::kPropertyDevices) {
            return hal::kUnknownPropertyError;
        }
        size = static_cast<uint32_t>(listed.size() * sizeof(hal::ObjectID));
        return listStatus;
    }
    hal::Status getPropertyData(hal::ObjectID object, const hal::PropertyAddress& address, uint32_t qualifierSize,
                                const void* qualifier, uint32_t& size, void* data) override {
        if (object != hal::kSystemObject) {
            return hal::kUnknownObjectError;
        }
        if (address.selector == hal::kPropertyDevices) {
            if (listStatus != hal::kNoError) {
                return listStatus;
            }
            size = std::min<uint32_t>(size, static_cast<uint32_t>(listed.size() * sizeof(hal::ObjectID)));
            if (size > 0) {
                std::memcpy(data, listed.data(), size);
            }
            return hal::kNoError;
        }
        if (address.selector == hal::kPropertyTranslateUIDToDevice) {
            if (translateStatus != hal::kNoError) {
                return translateStatus;
            }
            const std::string uid(static_cast<const char*>(qualifier), qualifierSize);
            const auto it = uids.find(uid);
            const hal::ObjectID id = it == uids.end() ? hal::kUnknownObject : it->second;
            std::memcpy(data, &id, sizeof id);
            size = sizeof id;
            return hal::kNoError;
        }
        return hal::kUnknownPropertyError;
    }
    hal::Status setPropertyData(hal::ObjectID, const hal::PropertyAddress&, uint32_t, const void*, uint32_t,
                                const void*) override {
        return hal::kUnknownPropertyError;
    }
    hal::Status addPropertyListener(hal::ObjectID, const hal::PropertyAddress&, std::shared_ptr<hal::DispatchQueue>,
                                    hal::PropertyListener) override {
        return hal::kUnknownPropertyError;
    }
    hal::Status removePropertyListener(hal::ObjectID, const hal::PropertyAddress&,
                                       const std::shared_ptr<hal::DispatchQueue>&, const hal::PropertyListener&) override {
        return hal::kUnknownPropertyError;
    }
    hal::Status deviceIOInfo(hal::ObjectID, hal::DeviceIOInfo&) override { return hal::kBadDeviceError; }
    hal::Status connectIO(hal::ObjectID, hal::IOClient&, std::unique_ptr<hal::IOConnection>&) override {
        return hal::kBadDeviceError;
    }
};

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
        {"still there under its ID",    7,        {7},      7,    0,        0,       false, false},
        {"new ID, old ID still listed", 9,        {7, 9},   7,    0,        0,       false, false},
        {"new ID, old ID gone",         9,        {9},      7,    0,        0,       true,  false},
        {"unresolved, old ID listed",   {},       {7},      7,    0,        0,       false, false},
        {"unresolved, old ID gone",     {},       {},       7,    0,        0,       true,  true},
        {"unresolved, no last ID",      {},       {},       {},   0,        0,       true,  true},
        {"resolves, no last ID",        9,        {9},      {},   0,        0,       false, false},
        {"translation fails",           {},       {},       7,    failure,  0,       false, false},
        {"listing fails",               {},       {},       7,    0,        failure, false, false},
        {"listing fails, new ID",       9,        {},       7,    0,        failure, false, false},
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
