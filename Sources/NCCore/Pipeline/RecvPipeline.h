#pragma once

#include <memory>

#include "NCCore/Pipeline/RecvPipelineConfig.h"
#include "NCCore/Pipeline/SendPipeline.h"

namespace wexlo {

// The receive route: "Wexlo App IO" (what meeting apps play into "Wexlo Speaker") -> engine ->
// physical headphones or speakers. A send pipeline in the other direction.
class RecvPipeline {
public:
    // Throws DeviceError, RecvPipelineError, PipelineError and the construction errors of
    // SendPipeline.
    explicit RecvPipeline(const RecvPipelineConfig& config);

    void start(SendPipeline::FailureHandler onFailure = nullptr) { pipeline_->start(std::move(onFailure)); }
    void stop() { pipeline_->stop(); }
    bool isBypassed() const { return pipeline_->isBypassed(); }
    void setBypassed(bool bypassed) { pipeline_->setBypassed(bypassed); }

    const AudioDeviceInfo& inputDevice() const { return pipeline_->inputDevice(); }
    const AudioDeviceInfo& outputDevice() const { return pipeline_->outputDevice(); }
    const std::string& engineName() const { return pipeline_->engineName(); }
    int64_t engineLatencySamples() const { return pipeline_->engineLatencySamples(); }
    bool usesProcessingThread() const { return pipeline_->usesProcessingThread(); }
    const std::shared_ptr<PipelineStats>& stats() const { return pipeline_->stats(); }
    std::shared_ptr<const LevelMeter> levels() const { return pipeline_->levels(); }
    const std::vector<std::string>& warnings() const { return pipeline_->warnings(); }
    std::optional<uint64_t> processingThreadID() const { return pipeline_->processingThreadID(); }
    std::optional<uint32_t> inputDeviceBufferFrames() const { return pipeline_->inputDeviceBufferFrames(); }
    double inputConfiguredSampleRate() const { return pipeline_->inputConfiguredSampleRate(); }
    std::optional<uint32_t> outputDeviceBufferFrames() const { return pipeline_->outputDeviceBufferFrames(); }
    double outputConfiguredSampleRate() const { return pipeline_->outputConfiguredSampleRate(); }
    double converterLatencyMilliseconds() const { return pipeline_->converterLatencyMilliseconds(); }
    int64_t primingFrames() const { return pipeline_->primingFrames(); }
    LatencyEstimate latencyEstimate() const { return pipeline_->latencyEstimate(); }

    const SendPipeline& pipeline() const { return *pipeline_; }

private:
    std::unique_ptr<SendPipeline> pipeline_;
};

}  // namespace wexlo
