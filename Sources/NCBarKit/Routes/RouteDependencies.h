#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "AudioHAL/DispatchQueue.h"
#include "NCBarKit/MainThread/Scheduler.h"
#include "NCBarKit/Settings/SettingsStore.h"
#include "NCBarKit/Routes/RoutePipeline.h"
#include "NCCore/Devices/ArrivalWatching.h"
#include "NCCore/Devices/AudioDeviceInfo.h"
#include "NCCore/Devices/SystemDefaultWatching.h"
#include "NCCore/Engines/EngineKind.h"

namespace wexlo {

// What the shared route logic asks a pipeline factory for; each route turns it into its own
// pipeline configuration.
struct RoutePipelineRequest {
    std::string deviceUID;
    EngineKind engine = EngineKind::rnnoise;
};

// Everything a route controller can be given. `Request` is what its pipeline factory takes:
// `SendPipelineConfig`, `RecvPipelineConfig`, or `RoutePipelineRequest` inside the shared logic.
template <class Request>
struct RouteDependencies {
    using PipelineFactory = std::function<std::unique_ptr<RoutePipeline>(const Request&)>;
    using ArrivalFactory =
        std::function<std::unique_ptr<ArrivalWatching>(const std::string& uid, std::function<void()> onArrival)>;
    using DeviceCheck = std::function<bool(const std::string& uid, std::optional<AudioDeviceID> lastKnownID)>;
    using SystemDefaultMonitorFactory =
        std::function<std::unique_ptr<SystemDefaultWatching>(std::function<void()> onChange)>;
    // Runs `then` on the main thread after `seconds` of a monotonic clock, unless cancelled.
    // Dropping or cancelling the task ends the sleep and `then` never runs.
    using RecoverySleep = std::function<ScheduledTask(double seconds, std::function<void()> then)>;

    std::shared_ptr<SettingsStore> defaults;
    std::function<std::vector<AudioDeviceInfo>()> deviceProvider;
    PipelineFactory pipelineFactory;
    ArrivalFactory arrivalFactory;
    DeviceCheck disappearanceConfirmed;
    DeviceCheck absenceConfirmed;
    // Whether the driver's devices the pipelines run through (App IO) are there; with the server
    // gone they are not.
    std::function<bool()> virtualDevicesPresent;
    // Empty: the route offers no following of the system default.
    std::function<std::optional<std::string>()> systemDefaultProvider;
    SystemDefaultMonitorFactory systemDefaultMonitorFactory;
    std::vector<double> recoveryBackoffs;  // seconds; not empty
    double settlingPeriod = 5.0;           // seconds
    RecoverySleep recoverySleep;
    std::function<double()> recoveryJitter;
    std::function<void(std::string_view)> diagnosticLog;
    // The statistics poll's timer, and the hop to the main thread for reports from other threads.
    std::shared_ptr<Scheduler> scheduler;
    std::shared_ptr<hal::DispatchQueue> mainQueue;

    // The same dependencies with another pipeline factory.
    template <class Other>
    RouteDependencies<Other> withPipelineFactory(typename RouteDependencies<Other>::PipelineFactory factory) const {
        RouteDependencies<Other> other;
        other.defaults = defaults;
        other.deviceProvider = deviceProvider;
        other.pipelineFactory = std::move(factory);
        other.arrivalFactory = arrivalFactory;
        other.disappearanceConfirmed = disappearanceConfirmed;
        other.absenceConfirmed = absenceConfirmed;
        other.virtualDevicesPresent = virtualDevicesPresent;
        other.systemDefaultProvider = systemDefaultProvider;
        other.systemDefaultMonitorFactory = systemDefaultMonitorFactory;
        other.recoveryBackoffs = recoveryBackoffs;
        other.settlingPeriod = settlingPeriod;
        other.recoverySleep = recoverySleep;
        other.recoveryJitter = recoveryJitter;
        other.diagnosticLog = diagnosticLog;
        other.scheduler = scheduler;
        other.mainQueue = mainQueue;
        return other;
    }
};

}  // namespace wexlo
