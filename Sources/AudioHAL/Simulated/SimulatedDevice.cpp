/*
 * Keeps the simulated device list: adding, removing and changing devices, choosing defaults,
 * attaching sources and sinks. The calls that change a device take mutex_, look it up by UID and
 * apply the change; entries for listeners gather in a Changes list that goes to notify once mutex_
 * is free. Where the list or the defaults may shift, the system state is taken before and after,
 * and diffSystemState fills in the entries. Buffers, links and handlers in use by cycles change
 * inside withPaused, so the lock order is mutex_ first, then the clock's pauseMutex.
 */
#include "AudioHAL/Simulated/SimulatedDevice.h"

#include <algorithm>
#include <stdexcept>

#include "AudioHAL/Selectors.h"
#include "AudioHAL/Simulated/SimulatedClock.h"

namespace wexlo::hal {

// Each channel gets room for kMaximumBufferFrames, so a new buffer size needs no new storage. The
// pointers are set after the assigns, which may move the storage; channel 2 starts 2 *
// kMaximumBufferFrames samples in. Once the device is on a clock this must run inside withPaused,
// as it replaces what process is using and clears the loopback history.
void SimulatedAudioSystem::Device::allocate() {
    const size_t frames = kMaximumBufferFrames;
    inputStorage.assign(spec.inputChannels * frames, 0.0f);
    outputStorage.assign(spec.outputChannels * frames, 0.0f);
    previousOutput.assign(spec.outputChannels * frames, 0.0f);
    inputPointers.resize(spec.inputChannels);
    outputPointers.resize(spec.outputChannels);
    for (uint32_t c = 0; c < spec.inputChannels; ++c) {
        inputPointers[c] = inputStorage.data() + c * frames;
    }
    for (uint32_t c = 0; c < spec.outputChannels; ++c) {
        outputPointers[c] = outputStorage.data() + c * frames;
    }
}

std::shared_ptr<SimulatedAudioSystem::Device> SimulatedAudioSystem::deviceLocked(ObjectID id) const {
    for (const auto& device : devices_) {
        if (device->id == id) {
            return device;
        }
    }
    return nullptr;
}

// Finds hidden devices too. addDevice and installDriver refuse a UID already in use, so the first
// match is the sole one.
std::shared_ptr<SimulatedAudioSystem::Device> SimulatedAudioSystem::deviceByUIDLocked(std::string_view uid) const {
    for (const auto& device : devices_) {
        if (device->spec.uid == uid) {
            return device;
        }
    }
    return nullptr;
}

ObjectID SimulatedAudioSystem::deviceID(std::string_view uid) const {
    std::lock_guard lock(mutex_);
    auto device = deviceByUIDLocked(uid);
    return device ? device->id : kUnknownObject;
}

// With no preference set, the first eligible device in devices_ order wins; a stored empty UID
// means no default. If the preferred device is gone, hidden or without channels in the scope, the
// first eligible one stands in, and the preferred one takes over again when it returns, because
// its UID stays stored. Any scope but kScopeInput is treated as output.
ObjectID SimulatedAudioSystem::defaultDeviceLocked(PropertyScope scope) const {
    const auto& preferred = scope == kScopeInput ? defaultInputUID_ : defaultOutputUID_;
    auto eligible = [scope](const Device& device) {
        return !device.hidden && (scope == kScopeInput ? device.spec.inputChannels : device.spec.outputChannels) > 0;
    };
    if (preferred && preferred->empty()) {
        return kUnknownObject;
    }
    if (preferred) {
        if (auto device = deviceByUIDLocked(*preferred); device && eligible(*device)) {
            return device->id;
        }
    }
    for (const auto& device : devices_) {
        if (eligible(*device)) {
            return device->id;
        }
    }
    return kUnknownObject;
}

std::shared_ptr<SimulatedAudioSystem::Device> SimulatedAudioSystem::makeDeviceLocked(
    const SimulatedDeviceSpec& spec, const std::shared_ptr<Clock>& clock) {
    auto device = std::make_shared<Device>();
    // IDs count up, so a device removed and added again under the same UID comes back with a new
    // ID.
    device->id = nextID_++;
    device->spec = spec;
    device->clock = clock;
    // The buffers must exist before the device joins clock->devices: a running clock may process
    // it as soon as the pause ends.
    device->allocate();
    devices_.push_back(device);
    clock->withPaused([&] { clock->devices.push_back(device); });
    return device;
}

void SimulatedAudioSystem::detachDeviceLocked(const std::shared_ptr<Device>& device) {
    devices_.erase(std::remove(devices_.begin(), devices_.end(), device), devices_.end());
    auto& clock = device->clock;
    clock->withPaused([&] {
        clock->devices.erase(std::remove(clock->devices.begin(), clock->devices.end(), device), clock->devices.end());
        for (const auto& other : clock->devices) {
            // loopbackFrom is a bare pointer, so links to the departing device are cut in the same
            // pause; otherwise a later cycle could read through it after the device is freed.
            if (other->loopbackFrom == device.get()) {
                other->loopbackFrom = nullptr;
            }
        }
    });
    // A device with its own clock takes that clock with it, thread included. The driver's clock
    // stays even when empty, and uninstallDriver retires it.
    if (clock->devices.empty() && clock != driverClock_) {
        clocks_.erase(std::remove(clocks_.begin(), clocks_.end(), clock), clocks_.end());
        retireClock(clock);
    }
}

// The checks on the spec need no lock. The duplicate check does, and it comes before the clock is
// made, so a refused spec leaves nothing behind.
ObjectID SimulatedAudioSystem::addDevice(const SimulatedDeviceSpec& spec) {
    if (spec.uid.empty()) {
        throw std::invalid_argument("simulated device needs a UID");
    }
    if (spec.inputChannels == 0 && spec.outputChannels == 0) {
        throw std::invalid_argument("simulated device " + spec.uid + " has no channels");
    }
    if (spec.inputChannels > kMaximumChannels || spec.outputChannels > kMaximumChannels) {
        throw std::invalid_argument("simulated device " + spec.uid + " has too many channels");
    }
    if (!Clock::validRate(spec.sampleRate)) {
        throw std::invalid_argument("simulated device " + spec.uid + " has an invalid sample rate");
    }
    if (spec.bufferFrames < kMinimumBufferFrames || spec.bufferFrames > kMaximumBufferFrames) {
        throw std::invalid_argument("simulated device " + spec.uid + " has an invalid buffer size");
    }
    Changes changes;
    ObjectID id;
    {
        std::lock_guard lock(mutex_);
        if (deviceByUIDLocked(spec.uid)) {
            throw std::invalid_argument("a simulated device with UID " + spec.uid + " is already present");
        }
        const SystemState before = systemStateLocked();
        auto clock = makeClockLocked(spec.sampleRate, spec.bufferFrames, spec.uid);
        id = makeDeviceLocked(spec, clock)->id;
        diffSystemState(before, systemStateLocked(), changes);
    }
    notify(changes);
    return id;
}

bool SimulatedAudioSystem::removeDevice(std::string_view uid) {
    Changes changes;
    {
        std::lock_guard lock(mutex_);
        auto device = deviceByUIDLocked(uid);
        if (!device || device->clock == driverClock_) {
            return false;  // the driver's devices come and go with the driver
        }
        const SystemState before = systemStateLocked();
        detachDeviceLocked(device);
        diffSystemState(before, systemStateLocked(), changes);
    }
    notify(changes);
    return true;
}

// NaN is refused: it compares unequal even to itself, so each call would count as a change. Zero,
// negative and infinite rates are stored and reported, and runRealtime and advance then pass the
// clock over until a valid rate arrives.
bool SimulatedAudioSystem::setNominalSampleRate(std::string_view uid, double rate) {
    Changes changes;
    {
        std::lock_guard lock(mutex_);
        auto device = deviceByUIDLocked(uid);
        if (!device || std::isnan(rate) || !setClockRateLocked(device->clock, rate, changes)) {
            return false;
        }
    }
    notify(changes);
    return true;
}

// Zero channels is allowed and makes the device ineligible as that scope's default. Count and
// buffers change in one pause because process uses the counts to index the pointers that allocate
// rebuilds. Attached clients keep their slots and see the new count in their next cycle.
bool SimulatedAudioSystem::setStreamChannels(std::string_view uid, PropertyScope scope, uint32_t channels) {
    if ((scope != kScopeInput && scope != kScopeOutput) || channels > kMaximumChannels) {
        return false;
    }
    Changes changes;
    {
        std::lock_guard lock(mutex_);
        auto device = deviceByUIDLocked(uid);
        if (!device) {
            return false;
        }
        const SystemState before = systemStateLocked();
        device->clock->withPaused([&] {
            (scope == kScopeInput ? device->spec.inputChannels : device->spec.outputChannels) = channels;
            device->allocate();
        });
        changes.emplace_back(device->id, PropertyAddress{kPropertyStreamConfiguration, scope});
        diffSystemState(before, systemStateLocked(), changes);
    }
    notify(changes);
    return true;
}

// An empty UID is accepted and means no default for the scope. Any other must be present now, but
// the device may lack channels in that scope, in which case defaultDeviceLocked falls back to
// another.
bool SimulatedAudioSystem::setDefaultDevice(PropertyScope scope, std::string_view uid) {
    if (scope != kScopeInput && scope != kScopeOutput) {
        return false;
    }
    Changes changes;
    {
        std::lock_guard lock(mutex_);
        if (!uid.empty() && !deviceByUIDLocked(uid)) {
            return false;
        }
        const SystemState before = systemStateLocked();
        (scope == kScopeInput ? defaultInputUID_ : defaultOutputUID_) = std::string(uid);
        diffSystemState(before, systemStateLocked(), changes);
    }
    notify(changes);
    return true;
}

// Reports changes of state, not each call: going from 1 connection to 2 adds no entry, while going
// from 1 to 0 does, provided externalRunning is false.
void SimulatedAudioSystem::updateRunningLocked(const std::shared_ptr<Device>& device, Changes& changes) {
    const bool running = device->externalRunning || device->connections > 0;
    if (running != device->reportedRunning) {
        device->reportedRunning = running;
        changes.emplace_back(device->id, PropertyAddress{kPropertyDeviceIsRunningSomewhere});
    }
}

bool SimulatedAudioSystem::setRunningSomewhere(std::string_view uid, bool running) {
    Changes changes;
    {
        std::lock_guard lock(mutex_);
        auto device = deviceByUIDLocked(uid);
        if (!device) {
            return false;
        }
        // Kept apart from the connection count, so clearing it while a client is connected leaves
        // the device reported as running.
        device->externalRunning = running;
        updateRunningLocked(device, changes);
    }
    notify(changes);
    return true;
}

bool SimulatedAudioSystem::setInputSource(std::string_view uid, std::shared_ptr<InputSource> source) {
    std::shared_ptr<InputSource> previous;  // released here, never on the IO thread
    return withDevice(uid, [&](Device& device) {
        device.clock->withPaused([&] {
            previous = std::move(device.source);
            device.source = std::move(source);
        });
    });
}

bool SimulatedAudioSystem::setOutputSink(std::string_view uid, std::shared_ptr<OutputSink> sink) {
    // Declared outside the lambda so the old sink is released after both the pause and mutex_ have
    // ended. An unknown UID leaves the current sink in place.
    std::shared_ptr<OutputSink> previous;
    return withDevice(uid, [&](Device& device) {
        device.clock->withPaused([&] {
            previous = std::move(device.sink);
            device.sink = std::move(sink);
        });
    });
}

// The sink stays attached after the reference is handed out, so cycles may go on calling consume
// while the caller reads from it.
std::shared_ptr<OutputSink> SimulatedAudioSystem::outputSink(std::string_view uid) const {
    std::lock_guard lock(mutex_);
    auto device = deviceByUIDLocked(uid);
    if (!device) {
        return nullptr;
    }
    std::shared_ptr<OutputSink> sink;
    device->clock->withPaused([&] { sink = device->sink; });
    return sink;
}

}  // namespace wexlo::hal
