#pragma once

#include <optional>
#include <string>
#include <vector>

#include "NCBarKit/OutputGuard/DefaultOutputGuardDecision.h"
#include "NCCore/Devices/AudioDeviceInfo.h"

namespace wexlo {

// Decides where a virtual default output goes back to. Pure; remembers the last safe output.
struct DefaultOutputGuardPolicy {
    std::optional<std::string> lastSafeOutputUID;

    DefaultOutputGuardDecision defaultOutputChanged(const AudioDeviceInfo& current,
                                                    const std::vector<AudioDeviceInfo>& availableOutputs,
                                                    const std::optional<std::string>& preferredFallbackUID);
};

}  // namespace wexlo
