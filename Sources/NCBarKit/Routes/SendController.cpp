#include "NCBarKit/Routes/SendController.h"

#include "NCBarKit/Routes/RouteDefaults.h"
#include "NCCore/Pipeline/PipelineDefaults.h"
#include "NCCore/Pipeline/SendPipeline.h"

namespace wexlo {

SendPipelineConfig SendController::pipelineConfig(const RoutePipelineRequest& request) {
    SendPipelineConfig config;
    config.input = request.deviceUID;
    config.output = std::nullopt;  // the hidden App IO device
    config.engine = request.engine;
    config.dfn3ModelPath = std::nullopt;
    config.primingFrames = PipelineDefaults::primingFrames;
    config.ringCapacity = PipelineDefaults::ringCapacity;
    config.processingWorkgroupDeadline = 0.002;
    return config;
}

SendController::SendController(const Dependencies& dependencies, QObject* parent)
    : QObject(parent), RouteController(RouteTraits::send(), RouteDefaults::forRequests(dependencies, &pipelineConfig)) {}

SendController::SendController(std::shared_ptr<SettingsStore> defaults, QObject* parent)
    : SendController(defaultDependencies(std::move(defaults)), parent) {}

SendController::~SendController() = default;

SendController::Dependencies SendController::defaultDependencies(std::shared_ptr<SettingsStore> defaults) {
    return RouteDefaults::dependencies<SendPipelineConfig, SendPipeline>(std::move(defaults), RouteDefaults::Side::input);
}

void SendController::propertyChanged(Property property) {
    switch (property) {
        case Property::isRunning: emit isRunningChanged(); break;
        case Property::suppressionEnabled: emit suppressionEnabledChanged(); break;
        case Property::selectedUID: emit selectedInputUIDChanged(); break;
        case Property::engine: emit engineChanged(); break;
        case Property::devices: emit inputDevicesChanged(); break;
        case Property::stats: emit statsChanged(); break;
        case Property::status: emit statusChanged(); break;
        case Property::latencyText: break;
        case Property::selectionPolicy: emit selectionPolicyChanged(); break;
        case Property::followCaption: emit followCaptionChanged(); break;
        case Property::migrationNotice: emit migrationNoticeChanged(); break;
    }
}

}  // namespace wexlo
