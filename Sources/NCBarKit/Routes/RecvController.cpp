#include "NCBarKit/Routes/RecvController.h"

#include "NCBarKit/Routes/RouteDefaults.h"
#include "NCCore/Pipeline/RecvPipeline.h"

namespace wexlo {

RecvPipelineConfig RecvController::pipelineConfig(const RoutePipelineRequest& request) {
    RecvPipelineConfig config = RouteDefaults::pipelineConfig<RecvPipelineConfig>(request);
    config.output = request.deviceUID;
    return config;
}

RecvController::RecvController(const Dependencies& dependencies, QObject* parent)
    : RouteObject(RouteTraits::recv(), RouteDefaults::forRequests(dependencies, &pipelineConfig), parent) {}

RecvController::RecvController(std::shared_ptr<SettingsStore> defaults, QObject* parent)
    : RecvController(defaultDependencies(std::move(defaults)), parent) {}

RecvController::~RecvController() = default;

RecvController::Dependencies RecvController::defaultDependencies(std::shared_ptr<SettingsStore> defaults) {
    return RouteDefaults::dependencies<RecvPipelineConfig, RecvPipeline>(std::move(defaults),
                                                                         RouteDefaults::Side::output);
}

void RecvController::routePropertyChanged(Property property) {
    if (property == Property::selectedUID) emit selectedOutputUIDChanged();
    if (property == Property::devices) emit outputDevicesChanged();
    if (property == Property::latencyText) emit latencyTextChanged();
}

}  // namespace wexlo
