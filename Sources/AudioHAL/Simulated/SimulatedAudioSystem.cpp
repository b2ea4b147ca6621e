/*
 * Reports changes to the simulated server's object lists and defaults by comparing snapshots, and
 * rebuilds the whole server on a restart. A restart snapshots the state, tears down and recreates
 * everything under mutex_, snapshots again and turns the differences into property changes. Those
 * are delivered only after the lock is released, so listener delivery does not run inside the
 * critical section.
 */
#include "AudioHAL/Simulated/SimulatedAudioSystem.h"

#include <algorithm>
#include <filesystem>

#include "AudioHAL/Selectors.h"
#include "AudioHAL/Simulated/SimulatedClock.h"
#include "AudioHAL/Simulated/SimulatedDevice.h"
#include "AudioHAL/WexloDriverDevices.h"

namespace wexlo::hal {

SimulatedAudioSystem::SimulatedAudioSystem(Clocking clocking) : clocking_(clocking) {}

SimulatedAudioSystem::~SimulatedAudioSystem() {
    std::vector<std::shared_ptr<Clock>> clocks;
    {
        std::lock_guard lock(mutex_);
        // The local copy keeps the clocks alive after the shared list is emptied, so they can be
        // retired with mutex_ released.
        clocks = clocks_;
        clocks_.clear();
    }
    for (const auto& clock : clocks) {
        retireClock(clock);
        clock->devices.clear();  // devices hold their clock: break the cycle
    }
}

// The caller holds mutex_. Hidden devices are left out, so a change to one does not by itself
// count as a change of the device list.
SimulatedAudioSystem::SystemState SimulatedAudioSystem::systemStateLocked() const {
    SystemState state;
    for (const auto& device : devices_) {
        if (!device->hidden) {
            state.devices.push_back(device->id);
        }
    }
    state.defaultInput = defaultDeviceLocked(kScopeInput);
    state.defaultOutput = defaultDeviceLocked(kScopeOutput);
    state.plugIn = driverInstalled_ ? plugInID_ : kUnknownObject;
    for (const auto& process : processes_) {
        state.processes.push_back(process.id);
    }
    return state;
}

// Adds at most one entry per property and keeps what changes already holds. IDs are compared, in
// order, so a device recreated under a new ID counts as a change even if its UID and name are the
// same.
void SimulatedAudioSystem::diffSystemState(const SystemState& before, const SystemState& after, Changes& changes) {
    if (before.devices != after.devices) {
        changes.emplace_back(kSystemObject, PropertyAddress{kPropertyDevices});
    }
    if (before.defaultInput != after.defaultInput) {
        changes.emplace_back(kSystemObject, PropertyAddress{kPropertyDefaultInputDevice});
    }
    if (before.defaultOutput != after.defaultOutput) {
        changes.emplace_back(kSystemObject, PropertyAddress{kPropertyDefaultOutputDevice});
    }
    if (before.plugIn != after.plugIn) {
        changes.emplace_back(kSystemObject, PropertyAddress{kPropertyPlugInList});
    }
    if (before.processes != after.processes) {
        changes.emplace_back(kSystemObject, PropertyAddress{kPropertyProcessObjectList});
    }
}

void SimulatedAudioSystem::notify(const Changes& changes) {
    for (const auto& [object, address] : changes) {
        listeners_.notify(object, {address});
    }
}

void SimulatedAudioSystem::restartServer() {
    Changes changes;
    {
        std::lock_guard lock(mutex_);
        const SystemState before = systemStateLocked();
        struct Saved {
            SimulatedDeviceSpec spec;
            std::shared_ptr<InputSource> source;
            std::shared_ptr<OutputSink> sink;
            bool externalRunning;
        };
        std::vector<Saved> saved;
        // Iterates over a copy because devices are detached inside the loop.
        for (const auto& device : std::vector(devices_)) {
            // The driver's devices share this clock and are rebuilt separately below, from the
            // driver's own spec.
            if (device->clock == driverClock_) {
                continue;
            }
            SimulatedDeviceSpec spec = device->spec;
            // The clock holds the rate in force, which may differ from the spec: a device created
            // at 48000 and later set to 44100 comes back at 44100.
            spec.sampleRate = device->clock->rate.load();
            spec.bufferFrames = device->clock->bufferFrames.load();
            saved.push_back({spec, device->source, device->sink, device->externalRunning});
            detachDeviceLocked(device);
        }
        const bool hadDriver = driverInstalled_;
        bool loadDriver = hadDriver;
        if (driverInstallPath_) {
            std::error_code error;
            // symlink_status does not follow links, so a dangling link still counts as an
            // installed driver. The error_code overload reports a failed lookup without throwing.
            loadDriver = std::filesystem::exists(std::filesystem::symlink_status(*driverInstallPath_, error));
        }
        // A driver that first appears at this restart starts from the default spec and is visible;
        // one that was loaded keeps its current visibility, rate and buffer size.
        SimulatedDriverSpec driver = hadDriver ? driverSpec_ : SimulatedDriverSpec{};
        driver.visible = hadDriver ? driverVisible_ : true;
        if (hadDriver) {
            driver.sampleRate = driverClock_->rate.load();
            driver.bufferFrames = driverClock_->bufferFrames.load();
            for (const auto& device : {mic_, speaker_, appIO_}) {
                // Any of the three can be null, for instance Mic and Speaker when a previous
                // restart reset them and loaded the driver hidden.
                if (device) {
                    detachDeviceLocked(device);
                }
            }
            clocks_.erase(std::remove(clocks_.begin(), clocks_.end(), driverClock_), clocks_.end());
            retireClock(driverClock_);
            driverClock_.reset();
            mic_.reset();
            speaker_.reset();
            appIO_.reset();
            driverInstalled_ = false;
            plugInID_ = kUnknownObject;
        }
        for (auto& entry : saved) {
            auto clock = makeClockLocked(entry.spec.sampleRate, entry.spec.bufferFrames, entry.spec.uid);
            auto device = makeDeviceLocked(entry.spec, clock);
            // The same source object is reattached, so a tone or recording continues from where it
            // was instead of starting over.
            device->source = std::move(entry.source);
            device->sink = std::move(entry.sink);
            device->externalRunning = entry.externalRunning;
            // externalRunning is assigned after the device was made, so its running state has to
            // be worked out again here.
            updateRunningLocked(device, changes);
        }
        if (loadDriver) {
            driverSpec_ = driver;
            driverVisible_ = driver.visible;
            driverInstalled_ = true;
            driverClock_ = makeClockLocked(driver.sampleRate, driver.bufferFrames, "Wexlo Driver");
            // nextID_ is not reset by a restart, so IDs handed out before it are not given to new
            // objects.
            plugInID_ = nextID_++;
            SimulatedDeviceSpec appIO{WexloDriverDevices::appIOUID,
                                      WexloDriverDevices::appIOName,
                                      driver.channels,
                                      driver.channels,
                                      driver.sampleRate,
                                      driver.bufferFrames};
            appIO_ = makeDeviceLocked(appIO, driverClock_);
            // Set before the closing snapshot, so App IO stays out of the reported device list.
            appIO_->hidden = true;
            if (driverVisible_) {
                showDriverDevicesLocked();
            }
            // Comes last because the links depend on which driver devices now exist; it runs for a
            // hidden driver too.
            relinkDriverLocked();
        }
        for (auto& process : processes_) {
            // Only the object ID changes; the pid and the rest of the process spec survive.
            process.id = nextID_++;
        }
        SystemState after = systemStateLocked();
        diffSystemState(before, after, changes);
        // Every ID changed: tell list listeners even when the list looks alike.
        if (before.devices == after.devices) {
            // Equal lists, such as two empty ones, get no entry from the comparison above. The
            // condition keeps it from adding a second one when they differ.
            changes.emplace_back(kSystemObject, PropertyAddress{kPropertyDevices});
        }
    }
    notify(changes);
}

}  // namespace wexlo::hal
