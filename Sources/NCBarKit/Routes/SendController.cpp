#include "NCBarKit/Routes/SendController.h"

#include "NCBarKit/Routes/RouteDefaults.h"
#include "NCCore/Pipeline/SendPipeline.h"

namespace wexlo {

SendPipelineConfig SendController::pipelineConfig(const RoutePipelineRequest& request) {
    SendPipelineConfig config = RouteDefaults::pipelineConfig<SendPipelineConfig>(request);
    config.input = request.deviceUID;
    config.output = std::nullopt;  // the hidden App IO device
    return config;
}

SendController::SendController(const Dependencies& dependencies, QObject* parent)
    : RouteObject(RouteTraits::send(), RouteDefaults::forRequests(dependencies, &pipelineConfig), parent) {}

SendController::SendController(std::shared_ptr<SettingsStore> defaults, QObject* parent)
    : SendController(defaultDependencies(std::move(defaults)), parent) {}

SendController::~SendController() = default;

SendController::Dependencies SendController::defaultDependencies(std::shared_ptr<SettingsStore> defaults) {
    return RouteDefaults::dependencies<SendPipelineConfig, SendPipeline>(std::move(defaults),
                                                                         RouteDefaults::Side::input);
}

void SendController::routePropertyChanged(Property property) {
    if (property == Property::selectedUID) emit selectedInputUIDChanged();
    if (property == Property::devices) emit inputDevicesChanged();
}

}  // namespace wexlo
