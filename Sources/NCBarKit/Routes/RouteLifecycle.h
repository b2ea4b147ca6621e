#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "NCBarKit/MainThread/ScheduledTask.h"
#include "NCCore/Engines/EngineKind.h"
#include "NCCore/Pipeline/Pipeline.h"
#include "NCCore/Realtime/LevelMeter.h"

namespace wexlo {

class RouteController;

// The route's pipeline: built from the current selection and engine, started, polled for its
// statistics and torn down. A failure to start is handed to the route's recovery. Main thread.
class RouteLifecycle {
public:
    explicit RouteLifecycle(RouteController& route) : route_(route) {}
    ~RouteLifecycle() = default;
    RouteLifecycle(const RouteLifecycle&) = delete;
    RouteLifecycle& operator=(const RouteLifecycle&) = delete;

    // Builds and starts a pipeline unless one runs; false when none runs afterwards.
    bool start();
    // Stops and drops the pipeline and its statistics timer.
    void tearDown();
    // The controller's destructor: no property changes, no log.
    void cancelStatsTimer() { statsTimer_.cancel(); }
    void stopPipeline() {
        if (pipeline_) pipeline_->stop();
    }

    Pipeline* pipeline() const { return pipeline_.get(); }
    std::shared_ptr<const LevelMeter> levels() const { return pipeline_ ? pipeline_->levels() : nullptr; }
    int64_t generation() const { return generation_; }
    std::optional<EngineKind> appliedEngine() const { return appliedEngine_; }
    bool statsPublicationEnabled() const { return statsPublicationEnabled_; }
    // Turning it on polls once at once.
    void setStatsPublicationEnabled(bool enabled);

private:
    void reportStartFailure(const std::string& message, const std::string& diagnosticReason);
    void publishLatency();
    void pollStatistics();
    void deliverFailure(int64_t generation, const DeviceFailure& failure);

    RouteController& route_;
    std::unique_ptr<Pipeline> pipeline_;
    int64_t generation_ = 0;
    std::optional<EngineKind> appliedEngine_;
    ScheduledTask statsTimer_;
    bool statsPublicationEnabled_ = false;
    int64_t replacedSamplesLogged_ = 0;    // of the running pipeline, as last written to the log
    int64_t publishedPrimingSamples_ = 0;  // what the latency text was computed with
};

}  // namespace wexlo
