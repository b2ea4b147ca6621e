#pragma once

#include <optional>
#include <string>
#include <vector>

#include "NCBarKit/Integration/DefaultOutputGuardDecision.h"
#include "NCCore/Devices/AudioDeviceInfo.h"

namespace wexlo {

// Decides where a virtual default output goes back to. Pure; remembers the last safe output.
struct DefaultOutputGuardPolicy {
    std::optional<std::string> lastSafeOutputUID;

    DefaultOutputGuardDecision defaultOutputChanged(const AudioDeviceInfo& current,
                                                    const std::vector<AudioDeviceInfo>& availableOutputs,
                                                    const std::optional<std::string>& preferredFallbackUID);

    // Devices with output channels that are not virtual, in the given order.
    static std::vector<AudioDeviceInfo> physicalOutputs(const std::vector<AudioDeviceInfo>& devices);
};

}  // namespace wexlo
