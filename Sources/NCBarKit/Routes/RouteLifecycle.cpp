#include "NCBarKit/Routes/RouteLifecycle.h"

#include <chrono>
#include <cmath>
#include <exception>
#include <utility>

#include "NCBarKit/Routes/RouteController.h"

namespace wexlo {

namespace {

constexpr const char* kAppIOMissingText =
    "Wexlo App IO was not found (the driver is not installed or is outdated). Install or reinstall the driver "
    "from \"Virtual Devices (Driver)\" in this menu.";
constexpr const char* kConverterFailureText =
    "Stopped because real-time sample-rate conversion failed. Click \"Retry\".";
constexpr auto kStatsInterval = std::chrono::milliseconds(1000);

}  // namespace

bool RouteLifecycle::start() {
    if (pipeline_) return true;
    RouteController& route = route_;
    if (!route.selectedUID()) {
        reportStartFailure(route.traits_.noDeviceText, route.traits_.noDeviceReason);
        return false;
    }
    const RoutePipelineRequest request{*route.selectedUID(), route.engine_};
    std::unique_ptr<Pipeline> pipeline;
    try {
        pipeline = route.deps_.pipelineFactory(request);
        pipeline->setBypassed(!route.suppressionEnabled_);
        pipeline->stats()->setControlCounters(route.recovery_.rateChangeCount(), route.recovery_.autoRebuildCount());
        const int64_t generation = ++generation_;
        ++route.stateRevision_;
        auto hop = route.mainThreadHop();
        RouteLifecycle* self = this;
        pipeline->start([hop, self, generation](const DeviceFailure& failure) {
            hop([self, generation, failure] { self->deliverFailure(generation, failure); });
        });
    } catch (const std::exception& error) {
        pipeline.reset();
        if (route.traits_.isVirtualDeviceMissing(error)) {
            reportStartFailure(kAppIOMissingText, "virtual-device-missing");
        } else {
            reportStartFailure(std::string("Failed to start: ") + error.what(), "unexpected-error");
        }
        return false;
    }
    pipeline_ = std::move(pipeline);
    replacedSamplesLogged_ = 0;
    appliedEngine_ = route.engine_;
    route.setIsRunning(true);
    std::string warnings;
    for (const std::string& warning : pipeline_->warnings()) {
        warnings += (warnings.empty() ? "" : "\n") + warning;
    }
    route.setStatus(warnings.empty() ? std::nullopt : std::optional<std::string>(warnings));
    if (route.traits_.publishesLatency) publishLatency();
    std::weak_ptr<RouteController*> weak = route.lifeToken_;
    statsTimer_ = route.deps_.scheduler->every(kStatsInterval, [weak] {
        if (auto token = weak.lock()) (*token)->lifecycle_.pollStatistics();
    });
    std::string device = "device unavailable";
    if (const AudioDeviceInfo* info = RouteController::findDevice(route.devices(), *route.selectedUID())) {
        device = "device-id " + std::to_string(info->id) + ", native-rate " +
                 RouteController::formatted("%.0f", std::round(info->nominalSampleRate)) + " Hz";
    }
    route.log("pipeline started: " + device + ", engine " + std::string(rawValue(route.engine_)) + ", bypass " +
              (pipeline_->isBypassed() ? "true" : "false"));
    return true;
}

void RouteLifecycle::publishLatency() {
    const PipelineFacts facts = pipeline_->facts();
    publishedPrimingSamples_ = facts.primingSamples;
    route_.setLatencyText(
        RouteController::formatted("Added latency ~%.0f ms (estimated)", facts.latencyEstimate().totalMs()));
}

void RouteLifecycle::deliverFailure(int64_t generation, const DeviceFailure& failure) {
    if (generation != generation_ || !pipeline_) return;
    route_.recovery_.handleDeviceFailure(failure);
}

void RouteLifecycle::reportStartFailure(const std::string& message, const std::string& diagnosticReason) {
    route_.log("pipeline start failed: " + diagnosticReason);
    route_.recovery_.handleStartFailure(message);
}

void RouteLifecycle::tearDown() {
    statsTimer_.cancel();
    const bool stopped = pipeline_ != nullptr;
    if (pipeline_) {
        pipeline_->stop();
        pipeline_.reset();
    }
    appliedEngine_.reset();
    route_.setIsRunning(false);
    route_.setStats(std::nullopt);
    if (route_.traits_.publishesLatency) route_.setLatencyText(std::nullopt);
    if (stopped) route_.log("pipeline stopped");
}

void RouteLifecycle::setStatsPublicationEnabled(bool enabled) {
    const bool wasEnabled = statsPublicationEnabled_;
    statsPublicationEnabled_ = enabled;
    if (!wasEnabled && enabled) pollStatistics();
}

void RouteLifecycle::pollStatistics() {
    if (!pipeline_) {
        route_.setStats(std::nullopt);
        return;
    }
    const PipelineStats::Snapshot snapshot = pipeline_->stats()->snapshot();
    if (snapshot.replacedSamples > replacedSamplesLogged_) {
        route_.log("pipeline replaced " + std::to_string(snapshot.replacedSamples - replacedSamplesLogged_) +
                   " samples that were NaN, infinite or beyond \u00b116 (total " +
                   std::to_string(snapshot.replacedSamples) + ")");
        replacedSamplesLogged_ = snapshot.replacedSamples;
    }
    if (snapshot.hasConverterError()) {
        route_.fail(kConverterFailureText);
        return;
    }
    if (statsPublicationEnabled_) route_.setStats(snapshot);
    // Underruns deepen the priming, and with it the delay.
    if (route_.traits_.publishesLatency && pipeline_->primingSamples() != publishedPrimingSamples_) publishLatency();
}

}  // namespace wexlo
