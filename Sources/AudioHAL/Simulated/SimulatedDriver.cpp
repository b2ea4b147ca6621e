/*
 * Installs and removes the simulated driver, a group of up to three devices on one clock. Sound
 * played to speaker_ reaches the input of appIO_ one cycle later, and sound played to appIO_
 * reaches mic_ in the same way; the shared clock keeps both ends at one rate and buffer size. The
 * clock has to exist before the devices and is retired after they are detached. appIO_ lasts as
 * long as the installation, while speaker_ and mic_ can be shown and hidden.
 */
#include "AudioHAL/Simulated/SimulatedAudioSystem.h"

#include <algorithm>
#include <stdexcept>

#include "AudioHAL/Selectors.h"
#include "AudioHAL/Simulated/SimulatedClock.h"
#include "AudioHAL/Simulated/SimulatedDevice.h"
#include "AudioHAL/WexloDriverDevices.h"

namespace wexlo::hal {

// Rate and size come from the clock, not driverSpec_, because they may have changed since the
// install. The new devices carry no loopback links until relinkDriverLocked runs.
void SimulatedAudioSystem::showDriverDevicesLocked() {
    const auto& spec = driverSpec_;
    const double rate = driverClock_->rate.load();
    const uint32_t frames = driverClock_->bufferFrames.load();
    mic_ = makeDeviceLocked({WexloDriverDevices::micUID, WexloDriverDevices::micName, spec.channels, 0, rate, frames},
                            driverClock_);
    speaker_ = makeDeviceLocked(
        {WexloDriverDevices::speakerUID, WexloDriverDevices::speakerName, 0, spec.channels, rate, frames},
        driverClock_);
}

void SimulatedAudioSystem::hideDriverDevicesLocked() {
    // Loops over the addresses of the members so that reset clears mic_ and speaker_ themselves,
    // not copies.
    for (auto* device : {&mic_, &speaker_}) {
        if (*device) {
            detachDeviceLocked(*device);
            device->reset();
        }
    }
}

// Call after the set of driver devices changes. With speaker_ absent, appIO_ gets a null link, and
// its input falls back to its source or to silence.
void SimulatedAudioSystem::relinkDriverLocked() {
    driverClock_->withPaused([&] {
        if (appIO_) {
            appIO_->loopbackFrom = speaker_.get();
        }
        if (mic_) {
            mic_->loopbackFrom = appIO_.get();
        }
    });
}

void SimulatedAudioSystem::installDriver(const SimulatedDriverSpec& spec) {
    if (!Clock::validRate(spec.sampleRate) || spec.bufferFrames < kMinimumBufferFrames ||
        spec.bufferFrames > kMaximumBufferFrames || spec.channels == 0 || spec.channels > kMaximumChannels) {
        throw std::invalid_argument("invalid simulated driver settings");
    }
    Changes changes;
    {
        std::lock_guard lock(mutex_);
        // A second install is ignored, even with other settings.
        if (driverInstalled_) {
            return;
        }
        // Checked before any member changes, so a clash throws with the driver still cleanly
        // uninstalled.
        for (const char* uid :
             {WexloDriverDevices::micUID, WexloDriverDevices::speakerUID, WexloDriverDevices::appIOUID}) {
            if (deviceByUIDLocked(uid)) {
                throw std::invalid_argument(std::string("a device already uses the driver's UID ") + uid);
            }
        }
        const SystemState before = systemStateLocked();
        driverSpec_ = spec;
        driverVisible_ = spec.visible;
        driverInstalled_ = true;
        driverClock_ = makeClockLocked(spec.sampleRate, spec.bufferFrames, "Wexlo Driver");
        plugInID_ = nextID_++;
        appIO_ = makeDeviceLocked({WexloDriverDevices::appIOUID, WexloDriverDevices::appIOName, spec.channels,
                                   spec.channels, spec.sampleRate, spec.bufferFrames},
                                  driverClock_);
        // Hidden devices are not eligible as defaults, but can still be found by UID. Set before
        // the second state is taken, so the diff sees it.
        appIO_->hidden = true;
        if (driverVisible_) {
            showDriverDevicesLocked();
        }
        relinkDriverLocked();
        diffSystemState(before, systemStateLocked(), changes);
    }
    notify(changes);
}

void SimulatedAudioSystem::uninstallDriver() {
    Changes changes;
    {
        std::lock_guard lock(mutex_);
        if (!driverInstalled_) {
            return;
        }
        const SystemState before = systemStateLocked();
        hideDriverDevicesLocked();
        detachDeviceLocked(appIO_);
        appIO_.reset();
        // detachDeviceLocked leaves this clock alone, so it is dropped here. retireClock joins the
        // IO thread before the reset lets go of the clock that thread points to.
        clocks_.erase(std::remove(clocks_.begin(), clocks_.end(), driverClock_), clocks_.end());
        retireClock(driverClock_);
        driverClock_.reset();
        driverInstalled_ = false;
        plugInID_ = kUnknownObject;
        diffSystemState(before, systemStateLocked(), changes);
    }
    notify(changes);
}

void SimulatedAudioSystem::setDriverInstallPath(std::optional<std::string> path) {
    std::lock_guard lock(mutex_);
    driverInstallPath_ = std::move(path);
}

bool SimulatedAudioSystem::driverInstalled() const {
    std::lock_guard lock(mutex_);
    return driverInstalled_;
}

ObjectID SimulatedAudioSystem::driverPlugInID() const {
    std::lock_guard lock(mutex_);
    return driverInstalled_ ? plugInID_ : kUnknownObject;
}

}  // namespace wexlo::hal
