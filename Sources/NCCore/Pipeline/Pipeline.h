#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "NCCore/Devices/AudioDeviceInfo.h"
#include "NCCore/Devices/DeviceFailure.h"
#include "NCCore/Pipeline/LatencyEstimate.h"
#include "NCCore/Pipeline/PipelineFacts.h"
#include "NCCore/Realtime/LevelMeter.h"
#include "NCCore/Realtime/PipelineStats.h"

namespace wexlo {

// One running route as its owner sees it: started, stopped and released whole. `SendPipeline`
// and `RecvPipeline` are the two real ones; route tests put fakes in their place. Every member
// runs on the control side (the main thread); the failure handler may be called from any thread.
class Pipeline {
public:
    using FailureHandler = std::function<void(const DeviceFailure&)>;

    virtual ~Pipeline() = default;

    // With a handler, device failures are reported to it. A failure undoes what the call started
    // and rethrows.
    virtual void start(FailureHandler onFailure = nullptr) = 0;
    virtual void stop() = 0;  // idempotent
    virtual bool isBypassed() const = 0;
    virtual void setBypassed(bool bypassed) = 0;
    virtual std::shared_ptr<PipelineStats> stats() const = 0;
    // Each frame's levels before and after the engine; fakes have none.
    virtual std::shared_ptr<const LevelMeter> levels() const { return nullptr; }
    virtual std::vector<std::string> warnings() const = 0;
    virtual PipelineFacts facts() const = 0;

    // Single facts, for callers that want one.
    AudioDeviceInfo inputDevice() const { return facts().inputDevice; }
    AudioDeviceInfo outputDevice() const { return facts().outputDevice; }
    std::string engineName() const { return facts().engineName; }
    int64_t engineLatencySamples() const { return facts().engineLatencySamples; }
    bool usesProcessingThread() const { return facts().usesProcessingThread; }
    std::optional<uint64_t> processingThreadID() const { return facts().processingThreadID; }
    std::optional<uint32_t> inputDeviceBufferFrames() const { return facts().inputDeviceBufferFrames; }
    double inputConfiguredSampleRate() const { return facts().inputConfiguredSampleRate; }
    std::optional<uint32_t> outputDeviceBufferFrames() const { return facts().outputDeviceBufferFrames; }
    double outputConfiguredSampleRate() const { return facts().outputConfiguredSampleRate; }
    double converterLatencyMilliseconds() const { return facts().converterLatencyMilliseconds; }
    int64_t primingSamples() const { return facts().primingSamples; }
    // The added delay with the current priming target.
    LatencyEstimate latencyEstimate() const { return facts().latencyEstimate(); }
};

}  // namespace wexlo
