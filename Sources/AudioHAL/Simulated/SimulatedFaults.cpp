/*
 * Holds injected faults: error codes for property access and listener registration, plus lost
 * buffers and skipped cycles. Error codes are stored under a text key instead of an object ID, so
 * they can be set before a device exists and still apply when it returns under a new ID. The cycle
 * faults are counters that Clock::process uses up.
 */
#include "AudioHAL/Simulated/SimulatedAudioSystem.h"

#include <string>

#include "AudioHAL/Selectors.h"
#include "AudioHAL/Simulated/SimulatedClock.h"
#include "AudioHAL/Simulated/SimulatedDevice.h"

namespace wexlo::hal {

namespace {

// kNoError clears.
template <typename Failures, typename Key>
void setFailure(Failures& failures, const Key& key, Status status) {
    if (status == kNoError) {
        failures.erase(key);
    } else {
        failures[key] = status;
    }
}

}  // namespace

void SimulatedAudioSystem::failProperty(std::string_view uid, PropertySelector selector, PropertyScope scope,
                                        Status status) {
    std::lock_guard lock(mutex_);
    setFailure(propertyFailures_, FailureKey{std::string(uid), selector, scope}, status);
}

void SimulatedAudioSystem::failListenerRegistration(std::string_view uid, PropertySelector selector, Status status) {
    std::lock_guard lock(mutex_);
    setFailure(listenerFailures_, FailureKey{std::string(uid), selector, kScopeWildcard}, status);
}

// Turns an object into the text its faults are filed under: the system object gives an empty
// string, a device its UID, and a process with pid 42 gives "process:42". An unknown object has no
// key and so no failure.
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
    // The exact scope is tried first, so a failure set for one scope overrides the wildcard one.
    for (PropertyScope scope : {address.scope, kScopeWildcard}) {
        if (auto it = propertyFailures_.find({*key, address.selector, scope}); it != propertyFailures_.end()) {
            return it->second;
        }
    }
    return kNoError;
}

// Repeated calls add up, and other devices on the clock keep their buffers.
bool SimulatedAudioSystem::loseBuffers(std::string_view uid, uint32_t cycles) {
    return withDevice(uid, [&](Device& device) { device.buffersToLose.fetch_add(cycles); });
}

// Acts on the whole clock, so devices sharing it skip together.
bool SimulatedAudioSystem::skipCycles(std::string_view uid, uint32_t cycles) {
    return withDevice(uid, [&](Device& device) { device.clock->cyclesToSkip.fetch_add(cycles); });
}

}  // namespace wexlo::hal
