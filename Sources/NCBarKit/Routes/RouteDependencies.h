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
#include "NCCore/Devices/ArrivalWatching.h"
#include "NCCore/Devices/AudioDeviceInfo.h"
#include "NCCore/Devices/SystemDefaultWatching.h"
#include "NCCore/Engines/EngineKind.h"
#include "NCCore/Pipeline/Pipeline.h"

namespace wexlo {

// What the shared route logic asks a pipeline factory for; each route turns it into its own
// pipeline configuration.
struct RoutePipelineRequest {
    std::string deviceUID;
    EngineKind engine = EngineKind::rnnoise;
};

// What a route controller is given besides its pipeline factory; the same for every kind of
// request, so one set serves a route's config and the shared logic's requests alike.
struct RouteCollaborators {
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
};

// Everything a route controller can be given. `Request` is what its pipeline factory takes:
// `SendPipelineConfig`, `RecvPipelineConfig`, or `RoutePipelineRequest` inside the shared logic.
template <class Request>
struct RouteDependencies : RouteCollaborators {
    using PipelineFactory = std::function<std::unique_ptr<Pipeline>(const Request&)>;

    PipelineFactory pipelineFactory;

    // The same collaborators with another pipeline factory.
    template <class Other>
    RouteDependencies<Other> withPipelineFactory(typename RouteDependencies<Other>::PipelineFactory factory) const {
        return RouteDependencies<Other>{{static_cast<const RouteCollaborators&>(*this)}, std::move(factory)};
    }
};

}  // namespace wexlo
