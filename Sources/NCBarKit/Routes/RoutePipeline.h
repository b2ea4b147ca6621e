#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "NCCore/Devices/AudioDeviceInfo.h"
#include "NCCore/Devices/DeviceFailure.h"
#include "NCCore/Realtime/LevelMeter.h"
#include "NCCore/Realtime/PipelineStats.h"

namespace wexlo {

// What a route controller needs of the pipeline it runs. Fakes stand in for it in tests; the
// real pipelines come through `PipelineAdapter`. Every member runs on the main thread except the
// failure handler, which the pipeline may call from any thread.
class RoutePipeline {
public:
    using FailureHandler = std::function<void(const DeviceFailure&)>;

    virtual ~RoutePipeline() = default;

    virtual void start(FailureHandler onDeviceFailure) = 0;  // may throw
    virtual void stop() = 0;
    virtual bool isBypassed() const = 0;
    virtual void setBypassed(bool bypassed) = 0;
    virtual std::shared_ptr<PipelineStats> stats() const = 0;
    // Per-frame levels for the popup's meters; fakes have none.
    virtual std::shared_ptr<const LevelMeter> levels() const { return nullptr; }
    virtual std::vector<std::string> warnings() const = 0;

    // Observation values of the running pipeline.
    virtual AudioDeviceInfo inputDevice() const = 0;
    virtual AudioDeviceInfo outputDevice() const = 0;
    virtual std::string engineName() const = 0;
    virtual int64_t engineLatencySamples() const = 0;
    virtual bool usesProcessingThread() const = 0;
    virtual std::optional<uint64_t> processingThreadID() const = 0;
    virtual std::optional<uint32_t> inputDeviceBufferFrames() const = 0;
    virtual double inputConfiguredSampleRate() const = 0;
    virtual std::optional<uint32_t> outputDeviceBufferFrames() const = 0;
    virtual double outputConfiguredSampleRate() const = 0;
    virtual double converterLatencyMilliseconds() const = 0;
    // The render loop's current priming target in frames; it rises after underruns.
    virtual int64_t primingFrames() const = 0;
};

// A `SendPipeline` or `RecvPipeline` seen as a `RoutePipeline`.
template <class Pipeline>
class PipelineAdapter final : public RoutePipeline {
public:
    template <class Config>
    explicit PipelineAdapter(const Config& config) : pipeline_(std::make_unique<Pipeline>(config)) {}

    void start(FailureHandler onDeviceFailure) override { pipeline_->start(std::move(onDeviceFailure)); }
    void stop() override { pipeline_->stop(); }
    bool isBypassed() const override { return pipeline_->isBypassed(); }
    void setBypassed(bool bypassed) override { pipeline_->setBypassed(bypassed); }
    std::shared_ptr<PipelineStats> stats() const override { return pipeline_->stats(); }
    std::shared_ptr<const LevelMeter> levels() const override { return pipeline_->levels(); }
    std::vector<std::string> warnings() const override { return pipeline_->warnings(); }
    AudioDeviceInfo inputDevice() const override { return pipeline_->inputDevice(); }
    AudioDeviceInfo outputDevice() const override { return pipeline_->outputDevice(); }
    std::string engineName() const override { return pipeline_->engineName(); }
    int64_t engineLatencySamples() const override { return pipeline_->engineLatencySamples(); }
    bool usesProcessingThread() const override { return pipeline_->usesProcessingThread(); }
    std::optional<uint64_t> processingThreadID() const override { return pipeline_->processingThreadID(); }
    std::optional<uint32_t> inputDeviceBufferFrames() const override { return pipeline_->inputDeviceBufferFrames(); }
    double inputConfiguredSampleRate() const override { return pipeline_->inputConfiguredSampleRate(); }
    std::optional<uint32_t> outputDeviceBufferFrames() const override { return pipeline_->outputDeviceBufferFrames(); }
    double outputConfiguredSampleRate() const override { return pipeline_->outputConfiguredSampleRate(); }
    double converterLatencyMilliseconds() const override { return pipeline_->converterLatencyMilliseconds(); }
    int64_t primingFrames() const override { return pipeline_->primingFrames(); }

private:
    std::unique_ptr<Pipeline> pipeline_;
};

}  // namespace wexlo
