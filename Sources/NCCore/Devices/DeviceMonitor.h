#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "AudioHAL/PropertyListener.h"
#include "NCCore/Devices/AudioDeviceInfo.h"
#include "NCCore/Devices/DeviceFailure.h"
#include "NCCore/Realtime/PipelineStats.h"
#include "NCCore/Support/SerialQueue.h"

namespace wexlo {

// Watches the two devices of one running pipeline and reports the first disappearance or rate
// change, once in its whole life. Listener callbacks run on the private queue
// "wexlo-pipe.device-monitor"; the initial checks on the thread that calls start. `onFailure`
// may thus run on either; it must not destroy the monitor from inside the call.
// start, stop and destruction: control side.
class DeviceMonitor {
public:
    using FailureHandler = std::function<void(const DeviceFailure&)>;
    static constexpr const char* queueLabel = "wexlo-pipe.device-monitor";

    struct MonitoredDevice {
        AudioDeviceInfo device;
        double configuredSampleRate = 0.0;
    };

    // A device missing from `configuredSampleRates` is watched against its nominal rate.
    DeviceMonitor(const std::vector<AudioDeviceInfo>& devices,
                  const std::map<std::string, double>& configuredSampleRates, std::shared_ptr<PipelineStats> stats,
                  FailureHandler onFailure);
    ~DeviceMonitor();
    DeviceMonitor(const DeviceMonitor&) = delete;
    DeviceMonitor& operator=(const DeviceMonitor&) = delete;

    // Idempotent: installs the listeners, then checks presence and rates once.
    void start();
    // Idempotent: removes exactly the listeners start installed.
    void stop();

    bool hasFailed() const;
    const std::vector<MonitoredDevice>& devices() const;

private:
    struct State;

    std::shared_ptr<State> state_;  // listeners hold it weakly
    std::shared_ptr<SerialQueue> queue_;
    std::vector<std::pair<AudioDeviceID, hal::PropertyListener>> sampleRateListeners_;
    hal::PropertyListener deviceListListener_;
    bool started_ = false;
};

}  // namespace wexlo
