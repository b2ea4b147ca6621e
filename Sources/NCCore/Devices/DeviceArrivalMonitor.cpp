#include "NCCore/Devices/DeviceArrivalMonitor.h"

#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdio>

#include "AudioHAL/AudioObject.h"
#include "AudioHAL/Selectors.h"
#include "NCCore/Devices/DeviceError.h"
#include "NCCore/Devices/DeviceFinder.h"
#include "NCCore/Devices/DeviceListenerRegistration.h"

namespace wexlo {

namespace {
constexpr hal::PropertyAddress kDevicesAddress{hal::kPropertyDevices, hal::kScopeGlobal, hal::kElementMain};

struct WatchedProperty {
    hal::PropertyAddress address;
    const char* label;
};
constexpr WatchedProperty kReadinessProperties[] = {
    {{hal::kPropertyStreamConfiguration, hal::kScopeInput, hal::kElementMain}, "input stream configuration"},
    {{hal::kPropertyStreamConfiguration, hal::kScopeOutput, hal::kElementMain}, "output stream configuration"},
    {{hal::kPropertyNominalSampleRate, hal::kScopeGlobal, hal::kElementMain}, "sample rate"},
};
}  // namespace

// Everything the queue touches. Only `stopped` is read off the queue.
struct DeviceArrivalMonitor::State : std::enable_shared_from_this<State> {
    std::string preferredUID;
    Resolver resolve;
    std::chrono::nanoseconds absentPollInterval{};
    std::chrono::nanoseconds pendingPollInterval{};
    Readiness readiness;
    ArrivalHandler onArrival;
    // Weak: the last hold on the queue must never be released by the queue's own work.
    std::weak_ptr<SerialQueue> queue;

    std::atomic<bool> stopped{false};
    bool started = false;
    hal::PropertyListener deviceListListener;
    std::optional<DeviceListenerRegistration> deviceListeners;
    std::shared_ptr<WorkItem> pendingCheck;
    uint64_t checkGeneration = 0;

    bool live() const { return started && !stopped.load(std::memory_order_acquire); }

    hal::PropertyListener makeListener() {
        return hal::makePropertyListener([weak = weak_from_this()](const std::vector<hal::PropertyAddress>&) {
            if (auto state = weak.lock(); state && state->live()) {
                state->cancelPendingCheck();
                state->checkReadinessAndSchedule();
            }
        });
    }

    void startBody() {
        if (started || stopped.load(std::memory_order_acquire)) {
            return;
        }
        started = true;
        auto listener = makeListener();
        const hal::Status status =
            hal::addPropertyListener(hal::kSystemObject, kDevicesAddress, queue.lock(), listener);
        if (status != hal::kNoError) {
            std::fprintf(stderr, "warning: could not watch the device list for arrivals (OSStatus %d)\n",
                         static_cast<int>(status));
        } else {
            deviceListListener = std::move(listener);
        }
        checkReadinessAndSchedule();
    }

    void stopBody() {
        started = false;
        cancelPendingCheck();
        removeDeviceListeners();
        if (deviceListListener) {
            (void)hal::removePropertyListener(hal::kSystemObject, kDevicesAddress, queue.lock(), deviceListListener);
            deviceListListener.reset();
        }
    }

    void checkReadinessAndSchedule() {
        if (!live()) {
            return;
        }
        const std::optional<AudioDeviceID> device = resolve(preferredUID);
        if (!live()) {
            return;
        }
        if (!device || *device == 0) {
            removeDeviceListeners();
            scheduleCheck(absentPollInterval);
            return;
        }
        replaceDeviceListeners(*device);
        const bool ready = readiness(*device);
        if (!live()) {
            return;
        }
        if (ready) {
            onArrival();
            if (!live()) {
                return;
            }
        }
        scheduleCheck(ready ? absentPollInterval : pendingPollInterval);
    }

    void replaceDeviceListeners(AudioDeviceID device) {
        if (deviceListeners && deviceListeners->deviceID == device) {
            return;
        }
        removeDeviceListeners();
        DeviceListenerRegistration registration{device, makeListener(), {}};
        const std::shared_ptr<SerialQueue> target = queue.lock();
        for (const WatchedProperty& property : kReadinessProperties) {
            const hal::Status status = hal::addPropertyListener(device, property.address, target, registration.block);
            if (status != hal::kNoError) {
                std::fprintf(stderr, "warning: could not watch %s of device %u for readiness (OSStatus %d)\n",
                             property.label, static_cast<unsigned>(device), static_cast<int>(status));
                continue;
            }
            registration.addresses.push_back(property.address);
        }
        deviceListeners = std::move(registration);
    }

    void removeDeviceListeners() {
        if (!deviceListeners) {
            return;
        }
        const std::shared_ptr<SerialQueue> target = queue.lock();
        for (const hal::PropertyAddress& address : deviceListeners->addresses) {
            (void)hal::removePropertyListener(deviceListeners->deviceID, address, target, deviceListeners->block);
        }
        deviceListeners.reset();
    }

    void scheduleCheck(std::chrono::nanoseconds after) {
        if (!live()) {
            return;
        }
        cancelPendingCheck();
        const uint64_t generation = checkGeneration;
        auto item = WorkItem::make([weak = weak_from_this(), generation] {
            auto state = weak.lock();
            if (!state || state->checkGeneration != generation) {
                return;
            }
            state->pendingCheck.reset();
            state->checkReadinessAndSchedule();
        });
        pendingCheck = item;
        if (const std::shared_ptr<SerialQueue> target = queue.lock()) {
            target->asyncAfter(after, std::move(item));
        }
    }

    void cancelPendingCheck() {
        if (pendingCheck) {
            pendingCheck->cancel();
            pendingCheck.reset();
        }
        ++checkGeneration;
    }
};

DeviceArrivalMonitor::DeviceArrivalMonitor(std::string preferredUID, Resolver resolve,
                                           std::chrono::nanoseconds absentPollInterval,
                                           std::chrono::nanoseconds pendingPollInterval, Readiness readiness,
                                           ArrivalHandler onArrival, std::shared_ptr<ManualClock> clock)
    : state_(std::make_shared<State>()), queue_(std::make_shared<SerialQueue>(queueLabel, std::move(clock))) {
    state_->preferredUID = std::move(preferredUID);
    state_->resolve = std::move(resolve);
    state_->absentPollInterval = absentPollInterval;
    state_->pendingPollInterval = pendingPollInterval;
    state_->readiness = std::move(readiness);
    state_->onArrival = std::move(onArrival);
    state_->queue = queue_;
}

DeviceArrivalMonitor::DeviceArrivalMonitor(std::string preferredUID, Capability capability, ArrivalHandler onArrival)
    : DeviceArrivalMonitor(
          std::move(preferredUID), resolveThroughSystem, defaultAbsentPollInterval, defaultPendingPollInterval,
          [capability](AudioDeviceID device) { return isReady(device, capability); }, std::move(onArrival)) {}

DeviceArrivalMonitor::~DeviceArrivalMonitor() {
    stop();
    // Deliveries queued before the listeners went away still hold the queue; they finish before
    // the queue goes, and never on its own thread (this may run inside onArrival).
    SerialQueue::release(std::move(queue_));
}

void DeviceArrivalMonitor::start() {
    queue_->sync([this] { state_->startBody(); });
}

void DeviceArrivalMonitor::stop() {
    // Set before hopping over, so that a check in flight gives up at its next liveness test.
    state_->stopped.store(true, std::memory_order_release);
    queue_->sync([this] { state_->stopBody(); });
}

const std::string& DeviceArrivalMonitor::preferredUID() const { return state_->preferredUID; }

DeviceArrivalMonitor::Factory DeviceArrivalMonitor::factory() {
    return [](const std::string& uid, Capability capability, ArrivalHandler onArrival) {
        return std::make_unique<DeviceArrivalMonitor>(uid, capability, std::move(onArrival));
    };
}

std::optional<AudioDeviceID> DeviceArrivalMonitor::resolveThroughSystem(const std::string& uid) {
    try {
        const AudioDeviceID device = DeviceFinder::translateUIDToDevice(uid);
        return device != 0 ? std::optional(device) : std::nullopt;
    } catch (const DeviceError&) {
        return std::nullopt;
    }
}

bool DeviceArrivalMonitor::isReady(AudioDeviceID device, Capability capability) {
    AudioDeviceInfo info;
    try {
        info = DeviceFinder::readDevice(device);
    } catch (const DeviceError&) {
        return false;
    }
    // A device that has just appeared may read a rate of 0 for a moment; it cannot be opened then.
    if (!std::isfinite(info.nominalSampleRate) || info.nominalSampleRate <= 0.0) {
        return false;
    }
    return capability == Capability::output ? info.outputChannels > 0 : info.inputChannels > 0;
}

}  // namespace wexlo
