#include "AudioHAL/Simulated/SimulatedAudioSystem.h"

#include <string>

#include "AudioHAL/Selectors.h"
#include "AudioHAL/Simulated/SimulatedClock.h"
#include "AudioHAL/Simulated/SimulatedDevice.h"

namespace wexlo::hal {

void SimulatedAudioSystem::failProperty(std::string_view uid, PropertySelector selector, PropertyScope scope,
                                        Status status) {
    std::lock_guard lock(mutex_);
    FailureKey key{std::string(uid), selector, scope};
    if (status == kNoError) {
        propertyFailures_.erase(key);
    } else {
        propertyFailures_[key] = status;
    }
}

void SimulatedAudioSystem::failListenerRegistration(std::string_view uid, PropertySelector selector, Status status) {
    std::lock_guard lock(mutex_);
    FailureKey key{std::string(uid), selector, kScopeWildcard};
    if (status == kNoError) {
        listenerFailures_.erase(key);
    } else {
        listenerFailures_[key] = status;
    }
}

std::optional<std::string> SimulatedAudioSystem::faultKeyLocked(ObjectID object) const {
    if (object == kSystemObject) {
        return std::string();
    }
    if (driverInstalled_ && object == plugInID_) {
        return std::string(kSimulatedDriverBundleID);
    }
    if (auto device = deviceLocked(object)) {
        return device->spec.uid;
    }
    if (const Process* process = processLocked(object)) {
        return "process:" + std::to_string(process->spec.pid);
    }
    return std::nullopt;
}

Status SimulatedAudioSystem::failureLocked(ObjectID object, const PropertyAddress& address) const {
    const auto key = faultKeyLocked(object);
    if (!key) {
        return kNoError;
    }
    for (PropertyScope scope : {address.scope, kScopeWildcard}) {
        if (auto it = propertyFailures_.find({*key, address.selector, scope}); it != propertyFailures_.end()) {
            return it->second;
        }
    }
    return kNoError;
}

bool SimulatedAudioSystem::loseBuffers(std::string_view uid, uint32_t cycles) {
    std::lock_guard lock(mutex_);
    auto device = deviceByUIDLocked(uid);
    if (!device) {
        return false;
    }
    device->buffersToLose.fetch_add(cycles);
    return true;
}

bool SimulatedAudioSystem::skipCycles(std::string_view uid, uint32_t cycles) {
    std::lock_guard lock(mutex_);
    auto device = deviceByUIDLocked(uid);
    if (!device) {
        return false;
    }
    device->clock->cyclesToSkip.fetch_add(cycles);
    return true;
}

}  // namespace wexlo::hal
