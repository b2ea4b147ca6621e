#include "NCCore/Devices/SystemDefaultDeviceMonitor.h"

#include <atomic>
#include <cstdio>

#include "AudioHAL/AudioObject.h"
#include "AudioHAL/PropertyAccess.h"
#include "AudioHAL/Selectors.h"
#include "NCCore/Devices/AudioDeviceInfo.h"
#include "NCCore/Devices/DeviceError.h"
#include "NCCore/Devices/DeviceFinder.h"

namespace wexlo {

namespace {
hal::PropertyAddress defaultDeviceAddress(SystemDefaultDeviceMonitor::Side side) {
    return {side == SystemDefaultDeviceMonitor::Side::input ? hal::kPropertyDefaultInputDevice
                                                            : hal::kPropertyDefaultOutputDevice,
            hal::kScopeGlobal, hal::kElementMain};
}
}  // namespace

struct SystemDefaultDeviceMonitor::State {
    ChangeHandler onChange;
    std::atomic<bool> stopped{false};
    bool started = false;  // queue only
};

SystemDefaultDeviceMonitor::SystemDefaultDeviceMonitor(Side side, ChangeHandler onChange)
    : side_(side), state_(std::make_shared<State>()), queue_(std::make_shared<SerialQueue>(queueLabel)) {
    state_->onChange = std::move(onChange);
}

SystemDefaultDeviceMonitor::~SystemDefaultDeviceMonitor() {
    stop();
    // Deliveries queued before the listeners went away still hold the queue; they finish before
    // the queue goes, and never on its own thread (this may run inside onChange).
    SerialQueue::release(std::move(queue_));
}

void SystemDefaultDeviceMonitor::start() {
    queue_->sync([this] {
        if (state_->started || state_->stopped.load(std::memory_order_acquire)) {
            return;
        }
        state_->started = true;
        const struct {
            hal::PropertyAddress address;
            const char* label;
        } watched[] = {
            {defaultDeviceAddress(side_), "system default device"},
            {{hal::kPropertyDevices, hal::kScopeGlobal, hal::kElementMain}, "device list"},
        };
        const std::weak_ptr<State> weak = state_;
        for (const auto& [address, label] : watched) {
            auto listener = hal::makePropertyListener([weak](const std::vector<hal::PropertyAddress>&) {
                auto state = weak.lock();
                if (state && state->started && !state->stopped.load(std::memory_order_acquire)) {
                    state->onChange();
                }
            });
            const hal::Status status = hal::addPropertyListener(hal::kSystemObject, address, queue_, listener);
            if (status != hal::kNoError) {
                std::fprintf(stderr, "warning: could not watch %s for system-default changes (OSStatus %d)\n", label,
                             static_cast<int>(status));
                continue;
            }
            registrations_.emplace_back(address, std::move(listener));
        }
    });
}

void SystemDefaultDeviceMonitor::stop() {
    // Set before hopping over, so that a notification already queued stays silent.
    state_->stopped.store(true, std::memory_order_release);
    queue_->sync([this] {
        state_->started = false;
        for (const auto& [address, listener] : registrations_) {
            (void)hal::removePropertyListener(hal::kSystemObject, address, queue_, listener);
        }
        registrations_.clear();
    });
}

std::optional<std::string> SystemDefaultDeviceMonitor::currentDefaultUID(Side side) {
    AudioDeviceID device = 0;
    if (hal::getPropertyValue(hal::kSystemObject, defaultDeviceAddress(side), device) != hal::kNoError || device == 0) {
        return std::nullopt;
    }
    try {
        return DeviceFinder::string(device, hal::kPropertyDeviceUID);
    } catch (const DeviceError&) {
        return std::nullopt;
    }
}

SystemDefaultDeviceMonitor::Factory SystemDefaultDeviceMonitor::factory() {
    return [](Side side, ChangeHandler onChange) {
        return std::make_unique<SystemDefaultDeviceMonitor>(side, std::move(onChange));
    };
}

}  // namespace wexlo
