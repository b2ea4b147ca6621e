#pragma once

#include <memory>
#include <utility>

#include "NCBarKit/Interim/Interim.h"
#include "NCBarKit/Route/RouteDependencies.h"
#include "NCBarKit/Route/RoutePipeline.h"

namespace wexlo {

// The collaborators a route controller gets when nothing is injected: the system's device list,
// real pipelines, arrival and system-default monitors, the back-off table, main-thread timers and
// the route's diagnostic log.
struct RouteDefaults {
    enum class Side { input, output };

    static RouteDependencies<RoutePipelineRequest> common(std::shared_ptr<SettingsStore> defaults, Side side);

    template <class Config, class Pipeline>
    static RouteDependencies<Config> dependencies(std::shared_ptr<SettingsStore> defaults, Side side) {
        return common(std::move(defaults), side)
            .template withPipelineFactory<Config>([](const Config& config) -> std::unique_ptr<RoutePipeline> {
                return std::make_unique<PipelineAdapter<Pipeline>>(config);
            });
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
};

}  // namespace wexlo
