#pragma once

#include <optional>
#include <string>
#include <vector>

#include "AudioHAL/PropertyAddress.h"
#include "NCCore/Devices/AudioDeviceInfo.h"
#include "NCCore/Devices/DeviceError.h"

namespace wexlo {

// The only view of the device list. Stateless: every call asks the audio system afresh. Any
// thread except realtime ones.
class DeviceFinder {
public:
    DeviceFinder() = delete;

    // Every device in the system's order; a device that cannot be read completely is skipped
    // with a warning on standard error. Throws DeviceError when the list itself cannot be read.
    static std::vector<AudioDeviceInfo> allDevices();
    // By exact UID, then exact name, then case-insensitive name. Throws notFound or ambiguous.
    static AudioDeviceInfo resolve(const std::string& query);
    static AudioDeviceInfo resolve(const std::string& query, const std::vector<AudioDeviceInfo>& devices);
    // Through the system's UID translation (finds hidden devices too).
    static AudioDeviceInfo resolveByUID(const std::string& uid);

    // Whether the device instance a route was using has gone. Never throws; errors answer false.
    static bool confirmDisappearance(const std::string& uid, std::optional<AudioDeviceID> lastKnownID) noexcept;
    // Whether a device being waited for is really not there. Never throws; errors answer false.
    static bool confirmAbsence(const std::string& uid, std::optional<AudioDeviceID> lastKnownID) noexcept;

    // Readers shared by the device monitors; all throw DeviceError. `string` treats an empty
    // value as none (status 0).
    static std::string string(AudioDeviceID device, hal::PropertySelector selector);
    static int channelCount(AudioDeviceID device, hal::PropertyScope scope);
    static double sampleRate(AudioDeviceID device);
    // 0 when no device has `uid`.
    static AudioDeviceID translateUIDToDevice(const std::string& uid);
    static std::vector<AudioDeviceID> systemDeviceIDs();

    // uid, name, channels and rate of one device, in that order; throws the first failure.
    static AudioDeviceInfo readDevice(AudioDeviceID device);
};

}  // namespace wexlo
