#include "NCBarKit/Integration/DefaultOutputGuardPolicy.h"

#include "NCCore/Devices/WexloVirtualDevices.h"

namespace wexlo {

std::vector<AudioDeviceInfo> DefaultOutputGuardPolicy::physicalOutputs(const std::vector<AudioDeviceInfo>& devices) {
    std::vector<AudioDeviceInfo> outputs;
    for (const auto& device : devices) {
        if (device.outputChannels > 0 && !WexloVirtualDevices::contains(device.uid)) {
            outputs.push_back(device);
        }
    }
    return outputs;
}

DefaultOutputGuardDecision DefaultOutputGuardPolicy::defaultOutputChanged(
    const AudioDeviceInfo& current, const std::vector<AudioDeviceInfo>& availableOutputs,
    const std::optional<std::string>& preferredFallbackUID) {
    if (!WexloVirtualDevices::contains(current.uid)) {
        lastSafeOutputUID = current.uid;
        return {};
    }
    const std::vector<AudioDeviceInfo> candidates = physicalOutputs(availableOutputs);
    if (candidates.empty()) {
        return {std::nullopt, DefaultOutputGuardStatus::missingPhysicalOutputFallback(current.name)};
    }
    const AudioDeviceInfo* chosen = nullptr;
    for (const auto& wanted : {lastSafeOutputUID, preferredFallbackUID}) {
        for (const auto& candidate : candidates) {
            if (!chosen && wanted && candidate.uid == *wanted) {
                chosen = &candidate;
            }
        }
    }
    if (!chosen) {
        chosen = &candidates.front();
    }
    lastSafeOutputUID = chosen->uid;
    return {chosen->uid, DefaultOutputGuardStatus::revertedVirtualDefaultOutput(current.name, chosen->name)};
}

}  // namespace wexlo
