/*
 * Resolves a UID to a device ID and reads that device's running flag, keeping "not running"
 * (false) apart from "could not tell" (empty).
 */
#include "NCBarKit/WakeRecovery/WexloDeviceIOProbe.h"

#include "AudioHAL/PropertyAccess.h"
#include "AudioHAL/Selectors.h"
#include "NCCore/Devices/DeviceFinder.h"

namespace wexlo {

std::optional<bool> WexloDeviceIOProbe::runningSomewhere(const std::string& uid) {
    AudioDeviceID device = 0;
    try {
        device = DeviceFinder::resolveByUID(uid).id;
    } catch (const DeviceError&) {
        return std::nullopt;
    }
    uint32_t running = 0;
    // On failure `running` still holds 0, which would pass for an idle device.
    if (hal::getPropertyValue(device, {hal::kPropertyDeviceIsRunningSomewhere}, running) != hal::kNoError) {
        return std::nullopt;
    }
    return running != 0;
}

}  // namespace wexlo
