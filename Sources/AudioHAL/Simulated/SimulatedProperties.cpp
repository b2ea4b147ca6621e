/*
 * Answers property reads and writes on the simulated audio server. A read builds a fresh
 * DeviceTable from the current devices, processes and plug-in and lets the shared table reader
 * answer from it. A write first runs a read to check that the property exists, then applies the
 * change under mutex_ and collects notifications, which setPropertyData sends after unlocking.
 * Methods ending in Locked expect the caller to hold that mutex.
 */
#include "AudioHAL/Simulated/SimulatedAudioSystem.h"

#include <cstring>

#include "AudioHAL/Selectors.h"
#include "AudioHAL/Simulated/SimulatedClock.h"
#include "AudioHAL/Simulated/SimulatedDevice.h"

namespace wexlo::hal {

namespace {

constexpr const char* kVisible = kVisibilityVisible;
constexpr const char* kHidden = kVisibilityHidden;

}  // namespace

// Copies the state into plain records, so the table stays consistent even where rate and buffer
// size are atomics in a clock that several devices may share.
DeviceTable SimulatedAudioSystem::tableLocked() const {
    DeviceTable table;
    for (const auto& device : devices_) {
        table.devices.push_back({device->id, device->spec.uid, device->spec.name, device->spec.inputChannels,
                                 device->spec.outputChannels, device->clock->rate.load(),
                                 device->clock->bufferFrames.load(), kMinimumBufferFrames, kMaximumBufferFrames,
                                 device->reportedRunning, device->hidden});
    }
    for (const auto& process : processes_) {
        ProcessRecord record{process.id, process.spec.pid,          process.spec.bundleID,     {},
                             {},         process.spec.runningInput, process.spec.runningOutput};
        for (const auto& uid : process.spec.inputDeviceUIDs) {
            // A process names its devices by UID. A UID with no matching device is skipped, so the
            // record lists only IDs that resolve at this moment.
            if (auto device = deviceByUIDLocked(uid)) record.inputDevices.push_back(device->id);
        }
        for (const auto& uid : process.spec.outputDeviceUIDs) {
            if (auto device = deviceByUIDLocked(uid)) record.outputDevices.push_back(device->id);
        }
        table.processes.push_back(std::move(record));
    }
    if (driverInstalled_) {
        // An empty optional marks a driver without visibility support, which differs from one that
        // is present but hidden (false).
        table.plugIns.push_back({plugInID_, kSimulatedDriverBundleID, "Wexlo Driver",
                                 driverSpec_.supportsVisibility ? std::optional<bool>(driverVisible_) : std::nullopt});
    }
    table.defaultInput = defaultDeviceLocked(kScopeInput);
    table.defaultOutput = defaultDeviceLocked(kScopeOutput);
    return table;
}

Status SimulatedAudioSystem::readPropertyLocked(ObjectID object, const PropertyAddress& address,
                                                std::string_view qualifier, std::string& bytes,
                                                uint32_t& elementSize) const {
    // A view with a null data pointer means no qualifier was given. An empty view with a non-null
    // pointer still counts as a qualifier.
    return readProperty(tableLocked(), object, address, qualifier.data() ? &qualifier : nullptr, bytes, elementSize);
}

Status SimulatedAudioSystem::readTable(const std::function<Status(const DeviceTable&)>& read) {
    std::lock_guard lock(mutex_);
    return read(tableLocked());
}

// Inside readTable: the lock is held.
Status SimulatedAudioSystem::readFault(ObjectID object, const PropertyAddress& address) {
    return failureLocked(object, address);
}

Status SimulatedAudioSystem::writePropertyLocked(ObjectID object, const PropertyAddress& address, std::string_view data,
                                                 Changes& changes) {
    std::string current;
    uint32_t elementSize = 0;
    // The value read here is thrown away; only the two unknown errors matter. Other read errors do
    // not stop the write, and an unknown object is reported ahead of the status from
    // failureLocked.
    if (Status status = readPropertyLocked(object, address, {}, current, elementSize);
        status == kUnknownObjectError || status == kUnknownPropertyError) {
        return status;
    }
    if (Status status = failureLocked(object, address); status != kNoError) {
        return status;
    }
    const PropertySelector s = address.selector;
    if (object == kSystemObject && (s == kPropertyDefaultInputDevice || s == kPropertyDefaultOutputDevice)) {
        if (data.size() != sizeof(ObjectID)) {
            return kBadPropertySizeError;
        }
        ObjectID id;
        // Copied bytewise because the caller's buffer need not be aligned for the type. The size
        // check above must come first.
        std::memcpy(&id, data.data(), sizeof id);
        const PropertyScope scope = s == kPropertyDefaultInputDevice ? kScopeInput : kScopeOutput;
        auto device = deviceLocked(id);
        if (!device) {
            return kBadDeviceError;
        }
        // A default device must be visible and have channels in the direction asked for: a device
        // with 0 input channels cannot become the default input.
        if (device->hidden || (scope == kScopeInput ? device->spec.inputChannels : device->spec.outputChannels) == 0) {
            return kIllegalOperationError;
        }
        const SystemState before = systemStateLocked();
        (scope == kScopeInput ? defaultInputUID_ : defaultOutputUID_) = device->spec.uid;
        diffSystemState(before, systemStateLocked(), changes);
        return kNoError;
    }
    if (driverInstalled_ && object == plugInID_ && s == kPropertyWexloVisibility) {
        // The text must match one of the two visibility strings exactly; anything else is refused
        // before any state changes.
        const bool visible = data == kVisible;
        if (!visible && data != kHidden) {
            return kIllegalOperationError;
        }
        // Writing the current value succeeds without touching the devices or notifying anyone.
        if (visible == driverVisible_) {
            return kNoError;
        }
        const SystemState before = systemStateLocked();
        driverVisible_ = visible;
        if (visible) {
            showDriverDevicesLocked();
        } else {
            hideDriverDevicesLocked();
        }
        // Relinking comes before the second snapshot, so its effects are part of the reported
        // differences.
        relinkDriverLocked();
        diffSystemState(before, systemStateLocked(), changes);
        changes.emplace_back(object, PropertyAddress{kPropertyWexloVisibility});
        return kNoError;
    }
    if (auto device = deviceLocked(object)) {
        if (s == kPropertyNominalSampleRate) {
            if (data.size() != sizeof(double)) {
                return kBadPropertySizeError;
            }
            double rate;
            std::memcpy(&rate, data.data(), sizeof rate);
            if (!Clock::validRate(rate)) {
                return kIllegalOperationError;
            }
            setClockRateLocked(device->clock, rate, changes);
            return kNoError;
        }
        if (s == kPropertyBufferFrameSize) {
            if (data.size() != sizeof(uint32_t)) {
                return kBadPropertySizeError;
            }
            uint32_t frames;
            std::memcpy(&frames, data.data(), sizeof frames);
            // Like hardware, grant the nearest size the device supports.
            frames = std::clamp(frames, kMinimumBufferFrames, kMaximumBufferFrames);
            auto& clock = device->clock;
            // A clamped request still returns kNoError, so a caller has to read the property back
            // to learn the size it was granted.
            if (clock->bufferFrames.load() != frames) {
                clock->retime(clock->bufferFrames, frames);
                // The buffer size belongs to the clock, so every device on it changes together and
                // each one gets its own notification.
                for (const auto& member : clock->devices) {
                    changes.emplace_back(member->id, PropertyAddress{kPropertyBufferFrameSize});
                }
            }
            return kNoError;
        }
    }
    // Reached by properties that exist but cannot be written here, such as a device's UID.
    return kIllegalOperationError;
}

// Decides whether a listener may be added: the object must be known and have no failure registered
// for this selector.
Status SimulatedAudioSystem::admitListener(ObjectID object, const PropertyAddress& address) {
    std::lock_guard lock(mutex_);
    const auto key = faultKeyLocked(object);
    if (!key) {
        return kUnknownObjectError;
    }
    const std::string& uid = *key;
    // The lookup uses the wildcard scope, so a registered listener failure applies whatever scope
    // the address carries.
    if (auto it = listenerFailures_.find({uid, address.selector, kScopeWildcard}); it != listenerFailures_.end()) {
        return it->second;
    }
    return kNoError;
}

ListenerRegistry& SimulatedAudioSystem::listenerRegistry() { return listeners_; }

Status SimulatedAudioSystem::setPropertyData(ObjectID object, const PropertyAddress& address, uint32_t qualifierSize,
                                             const void* qualifier, uint32_t dataSize, const void* data) {
    (void)qualifierSize;
    (void)qualifier;
    // Null data with size 0 is allowed and becomes an empty view; the write then judges that size
    // itself.
    if (data == nullptr && dataSize != 0) {
        return kParameterError;
    }
    Changes changes;
    Status status;
    {
        std::lock_guard lock(mutex_);
        status = writePropertyLocked(object, address,
                                     std::string_view(static_cast<const char*>(data), data ? dataSize : 0), changes);
    }
    // Runs for failed writes too, but these return before queueing anything, so the list is empty.
    notify(changes);
    return status;
}

}  // namespace wexlo::hal
