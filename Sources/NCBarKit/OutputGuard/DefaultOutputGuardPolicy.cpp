#include "NCBarKit/OutputGuard/DefaultOutputGuardPolicy.h"

#include "NCBarKit/Routes/Selection.h"
#include "NCCore/Devices/WexloVirtualDevices.h"

namespace wexlo {

DefaultOutputGuardDecision DefaultOutputGuardPolicy::defaultOutputChanged(
    const AudioDeviceInfo& current, const std::vector<AudioDeviceInfo>& availableOutputs,
    const std::optional<std::string>& preferredFallbackUID) {
    if (!WexloVirtualDevices::contains(current.uid)) {
        lastSafeOutputUID = current.uid;
        return {};
    }
    const std::vector<AudioDeviceInfo> candidates = Selection::outputDevices(availableOutputs);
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
