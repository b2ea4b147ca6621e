#include <gtest/gtest.h>

#include "AudioHAL/AudioObject.h"
#include "AudioHAL/Selectors.h"
#include "AudioHAL/Simulated/SimulatedAudioSystem.h"
#include "NCCore/Devices/DeviceFinder.h"
#include "NCCore/Devices/WexloDeviceVisibility.h"
#include "NCCore/Devices/WexloVirtualDevices.h"

namespace wexlo {
namespace {

using hal::SimulatedAudioSystem;

TEST(WexloVirtualDevices, AreKnownByUIDOnly) {
    EXPECT_TRUE(WexloVirtualDevices::contains("WexloMic_UID"));
    EXPECT_TRUE(WexloVirtualDevices::contains("WexloSpeaker_UID"));
    EXPECT_TRUE(WexloVirtualDevices::contains("WexloAppIO_UID"));
    EXPECT_FALSE(WexloVirtualDevices::contains("Wexlo Mic"));
    EXPECT_FALSE(WexloVirtualDevices::contains("wexlomic_uid"));
    EXPECT_EQ(WexloDeviceVisibility::driverBundleID, "jp.orvane7.wexlo.driver");
}

class VirtualDevicesTest : public ::testing::Test {
protected:
    VirtualDevicesTest() : system(std::make_shared<SimulatedAudioSystem>()), installed(system) {
        system->addDevice({"phones", "Headphones", 0, 2, 48000.0, 480});
    }

    bool listed(std::string_view uid) {
        for (const auto& device : DeviceFinder::allDevices()) {
            if (device.uid == uid) {
                return true;
            }
        }
        return false;
    }

    std::shared_ptr<SimulatedAudioSystem> system;
    hal::ScopedBackend installed;
};

TEST_F(VirtualDevicesTest, AppIOIsResolvableExactlyWhileTheDriverIsLoaded) {
    EXPECT_FALSE(VirtualAppIO::isResolvable());
    system->installDriver();
    EXPECT_TRUE(VirtualAppIO::isResolvable());
    EXPECT_FALSE(listed(VirtualAppIO::preferredUID));  // resolvable yet hidden
    const AudioDeviceInfo mic = DeviceFinder::resolveByUID(std::string(VirtualMic::preferredUID));
    EXPECT_EQ(mic.name, VirtualMic::preferredName);
    EXPECT_TRUE(mic.isInput());
    EXPECT_FALSE(mic.isOutput());
    const AudioDeviceInfo speaker = DeviceFinder::resolveByUID(std::string(VirtualSpeaker::preferredUID));
    EXPECT_EQ(speaker.name, VirtualSpeaker::preferredName);
    EXPECT_TRUE(speaker.isOutput());
    system->uninstallDriver();
    EXPECT_FALSE(VirtualAppIO::isResolvable());
}

TEST_F(VirtualDevicesTest, VisibilityHidesAndShowsMicAndSpeaker) {
    system->installDriver();
    WexloDeviceVisibility::setVisible(false);
    EXPECT_FALSE(listed(VirtualMic::preferredUID));
    EXPECT_FALSE(listed(VirtualSpeaker::preferredUID));
    EXPECT_TRUE(VirtualAppIO::isResolvable());
    WexloDeviceVisibility::setVisible(true);
    EXPECT_TRUE(listed(VirtualMic::preferredUID));
    EXPECT_TRUE(listed(VirtualSpeaker::preferredUID));
    WexloDeviceVisibility::setVisible(true);  // already visible: no error
}

TEST_F(VirtualDevicesTest, VisibilityFailuresNameTheirCause) {
    try {
        WexloDeviceVisibility::setVisible(true);
        ADD_FAILURE() << "no driver, yet no error";
    } catch (const DeviceError& error) {
        EXPECT_EQ(error.errorCase(), DeviceError::Case::notFound);
        EXPECT_TRUE(error.devices().empty());
        EXPECT_EQ(error.description(),
                  "No audio device matches \"jp.orvane7.wexlo.driver\" (by UID or name).\nAvailable devices:\n");
    }

    hal::SimulatedDriverSpec old;
    old.supportsVisibility = false;
    system->installDriver(old);
    try {
        WexloDeviceVisibility::setVisible(false);
        ADD_FAILURE() << "an old driver accepted the switch";
    } catch (const DeviceError& error) {
        EXPECT_EQ(error.description(),
                  "Core Audio error while setting Wexlo device visibility (old driver without 'wvis'? reinstall it) "
                  "(OSStatus " +
                      std::to_string(hal::kUnknownPropertyError) + ")");
    }

    system->failProperty("", hal::kPropertyTranslateBundleIDToPlugIn, hal::kScopeWildcard, hal::kUnspecifiedError);
    try {
        WexloDeviceVisibility::setVisible(false);
        ADD_FAILURE() << "translation failure not reported";
    } catch (const DeviceError& error) {
        EXPECT_EQ(error.context(), "translating driver bundle ID \"jp.orvane7.wexlo.driver\"");
        EXPECT_EQ(error.status(), hal::kUnspecifiedError);
    }
}

}  // namespace
}  // namespace wexlo
