#pragma once

#include <memory>
#include <utility>

#include "AudioHAL/DispatchQueue.h"
#include "NCBarKit/MainThread/Scheduler.h"
#include "NCBarKit/Routes/RouteDependencies.h"
#include "NCCore/Pipeline/PipelineDefaults.h"
#include "NCBarKit/Settings/SettingsStore.h"

namespace wexlo {

// The collaborators a route controller gets when nothing is injected: the system's device list,
// real pipelines, arrival and system-default monitors, the back-off table, main-thread timers and
// the route's diagnostic log.
struct RouteDefaults {
    enum class Side { input, output };

    static RouteDependencies<RoutePipelineRequest> common(std::shared_ptr<SettingsStore> defaults, Side side);

    template <class Config, class RoutePipelineType>
    static RouteDependencies<Config> dependencies(std::shared_ptr<SettingsStore> defaults, Side side) {
        return common(std::move(defaults), side)
            .template withPipelineFactory<Config>([](const Config& config) -> std::unique_ptr<Pipeline> {
                return std::make_unique<RoutePipelineType>(config);
            });
    }

    // The engine, priming, ring and deadline every route's pipelines are built with; the route
    // adds its devices.
    template <class Config>
    static Config pipelineConfig(const RoutePipelineRequest& request) {
        Config config;
        config.engine = request.engine;
        config.dfn3ModelPath = std::nullopt;
        config.primingFrames = PipelineDefaults::primingFrames;
        config.ringCapacity = PipelineDefaults::ringCapacity;
        config.processingWorkgroupDeadline = 0.002;
        return config;
    }

    // The shared logic asks for pipelines by device and engine; a route answers with its config.
    template <class Config>
    static RouteDependencies<RoutePipelineRequest> forRequests(const RouteDependencies<Config>& dependencies,
                                                               Config (*makeConfig)(const RoutePipelineRequest&)) {
        return dependencies.template withPipelineFactory<RoutePipelineRequest>(
            [factory = dependencies.pipelineFactory, makeConfig](const RoutePipelineRequest& request) {
                return factory(makeConfig(request));
            });
    }

    // The process's main-thread timers and queue, made on first use (on the Qt main thread) and
    // kept until exit.
    static std::shared_ptr<Scheduler> mainScheduler();
    static std::shared_ptr<hal::DispatchQueue> mainQueue();
    // Sleeps on `scheduler`.
    static RouteCollaborators::RecoverySleep sleepOn(std::shared_ptr<Scheduler> scheduler);
};

}  // namespace wexlo
