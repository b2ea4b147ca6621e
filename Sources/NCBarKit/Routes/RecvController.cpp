#include "NCBarKit/Routes/RecvController.h"

#include "NCBarKit/Routes/RouteDefaults.h"
#include "NCCore/Pipeline/PipelineDefaults.h"
#include "NCCore/Pipeline/RecvPipeline.h"

namespace wexlo {

RecvPipelineConfig RecvController::pipelineConfig(const RoutePipelineRequest& request) {
    RecvPipelineConfig config;
    config.output = request.deviceUID;
    config.engine = request.engine;
    config.dfn3ModelPath = std::nullopt;
    config.primingFrames = PipelineDefaults::primingFrames;
    config.ringCapacity = PipelineDefaults::ringCapacity;
    config.processingWorkgroupDeadline = 0.002;
    return config;
}

RecvController::RecvController(const Dependencies& dependencies, QObject* parent)
    : QObject(parent), RouteController(RouteTraits::recv(), RouteDefaults::forRequests(dependencies, &pipelineConfig)) {}

RecvController::RecvController(std::shared_ptr<SettingsStore> defaults, QObject* parent)
    : RecvController(defaultDependencies(std::move(defaults)), parent) {}

RecvController::~RecvController() = default;

RecvController::Dependencies RecvController::defaultDependencies(std::shared_ptr<SettingsStore> defaults) {
    return RouteDefaults::dependencies<RecvPipelineConfig, RecvPipeline>(std::move(defaults), RouteDefaults::Side::output);
}

void RecvController::propertyChanged(Property property) {
    switch (property) {
        case Property::isRunning: emit isRunningChanged(); break;
        case Property::suppressionEnabled: emit suppressionEnabledChanged(); break;
        case Property::selectedUID: emit selectedOutputUIDChanged(); break;
        case Property::engine: emit engineChanged(); break;
        case Property::devices: emit outputDevicesChanged(); break;
        case Property::stats: emit statsChanged(); break;
        case Property::status: emit statusChanged(); break;
        case Property::latencyText: emit latencyTextChanged(); break;
        case Property::selectionPolicy: emit selectionPolicyChanged(); break;
        case Property::followCaption: emit followCaptionChanged(); break;
        case Property::migrationNotice: emit migrationNoticeChanged(); break;
    }
}

}  // namespace wexlo
