#include "NCCore/Devices/DeviceMonitor.h"

#include <algorithm>
#include <cstdio>

#include "AudioHAL/AudioObject.h"
#include "AudioHAL/Selectors.h"
#include "NCCore/Devices/DeviceError.h"
#include "NCCore/Devices/DeviceFinder.h"

namespace wexlo {

namespace {
constexpr hal::PropertyAddress kSampleRateAddress{hal::kPropertyNominalSampleRate, hal::kScopeGlobal,
                                                  hal::kElementMain};
constexpr hal::PropertyAddress kDevicesAddress{hal::kPropertyDevices, hal::kScopeGlobal, hal::kElementMain};
}  // namespace

struct DeviceMonitor::State {
    std::vector<MonitoredDevice> devices;
    std::shared_ptr<PipelineStats> stats;
    FailureHandler onFailure;
    std::atomic<bool> failed{false};

    void report(const DeviceFailure& failure, bool countsRateChange) {
        bool expected = false;
        if (!failed.compare_exchange_strong(expected, true, std::memory_order_acq_rel)) {
            return;
        }
        if (countsRateChange && stats) {
            stats->rateChanges.fetch_add(1, std::memory_order_relaxed);
        }
        if (onFailure) {
            onFailure(failure);
        }
    }

    void checkSampleRate(const MonitoredDevice& monitored) {
        double rate = 0.0;
        try {
            rate = DeviceFinder::sampleRate(monitored.device.id);
        } catch (const DeviceError&) {
            return;  // only a positive finding reports
        }
        if (rate == monitored.configuredSampleRate) {
            return;
        }
        report(DeviceFailure::sampleRateChanged(monitored.device.uid, monitored.device.name, rate,
                                                monitored.configuredSampleRate),
               true);
    }

    void checkDevicePresence() {
        for (const MonitoredDevice& monitored : devices) {
            AudioDeviceID current = 0;
            try {
                current = DeviceFinder::translateUIDToDevice(monitored.device.uid);
            } catch (const DeviceError&) {
                continue;
            }
            if (current == monitored.device.id) {
                continue;
            }
            std::vector<AudioDeviceID> listed;
            try {
                listed = DeviceFinder::systemDeviceIDs();
            } catch (const DeviceError&) {
                listed.clear();
            }
            if (std::find(listed.begin(), listed.end(), monitored.device.id) != listed.end()) {
                continue;
            }
            report(DeviceFailure::disappeared(monitored.device.uid, monitored.device.name), false);
        }
    }
};

DeviceMonitor::DeviceMonitor(const std::vector<AudioDeviceInfo>& devices,
                             const std::map<std::string, double>& configuredSampleRates,
                             std::shared_ptr<PipelineStats> stats, FailureHandler onFailure)
    : state_(std::make_shared<State>()), queue_(std::make_shared<SerialQueue>(queueLabel)) {
    for (const AudioDeviceInfo& device : devices) {
        const auto configured = configuredSampleRates.find(device.uid);
        state_->devices.push_back(
            {device, configured != configuredSampleRates.end() ? configured->second : device.nominalSampleRate});
    }
    state_->stats = std::move(stats);
    state_->onFailure = std::move(onFailure);
}

DeviceMonitor::~DeviceMonitor() {
    stop();
    // Deliveries queued before the listeners went away still hold the queue. Let them finish
    // here, so that the queue's last owner is this thread and never the queue's own.
    queue_->sync([] {});
}

bool DeviceMonitor::hasFailed() const { return state_->failed.load(std::memory_order_acquire); }

const std::vector<DeviceMonitor::MonitoredDevice>& DeviceMonitor::devices() const { return state_->devices; }

void DeviceMonitor::start() {
    if (started_) {
        return;
    }
    started_ = true;
    const std::weak_ptr<State> weak = state_;
    for (const MonitoredDevice& monitored : state_->devices) {
        auto listener = hal::makePropertyListener([weak, monitored](const std::vector<hal::PropertyAddress>&) {
            if (auto state = weak.lock()) {
                state->checkSampleRate(monitored);
            }
        });
        const hal::Status status = hal::addPropertyListener(monitored.device.id, kSampleRateAddress, queue_, listener);
        if (status != hal::kNoError) {
            std::fprintf(stderr, "warning: could not watch sample rate of %s (OSStatus %d)\n",
                         monitored.device.name.c_str(), static_cast<int>(status));
            continue;
        }
        sampleRateListeners_.emplace_back(monitored.device.id, std::move(listener));
    }
    auto listListener = hal::makePropertyListener([weak](const std::vector<hal::PropertyAddress>&) {
        if (auto state = weak.lock()) {
            state->checkDevicePresence();
        }
    });
    const hal::Status status = hal::addPropertyListener(hal::kSystemObject, kDevicesAddress, queue_, listListener);
    if (status != hal::kNoError) {
        std::fprintf(stderr, "warning: could not watch the device list for removals (OSStatus %d)\n",
                     static_cast<int>(status));
    } else {
        deviceListListener_ = std::move(listListener);
    }

    // Catches what happened between configuring the units and installing the listeners.
    state_->checkDevicePresence();
    for (const MonitoredDevice& monitored : state_->devices) {
        state_->checkSampleRate(monitored);
    }
}

void DeviceMonitor::stop() {
    if (!started_) {
        return;
    }
    started_ = false;
    const std::shared_ptr<hal::DispatchQueue> queue = queue_;
    for (const auto& [device, listener] : sampleRateListeners_) {
        (void)hal::removePropertyListener(device, kSampleRateAddress, queue, listener);
    }
    sampleRateListeners_.clear();
    if (deviceListListener_) {
        (void)hal::removePropertyListener(hal::kSystemObject, kDevicesAddress, queue, deviceListListener_);
        deviceListListener_.reset();
    }
}

}  // namespace wexlo
