#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "NCCore/Audio/FrameSuppressor.h"
#include "NCCore/Devices/AudioDeviceInfo.h"
#include "NCCore/Devices/DeviceFailure.h"
#include "NCCore/Devices/DeviceMonitor.h"
#include "NCCore/Pipeline/LatencyEstimate.h"
#include "NCCore/Pipeline/SendPipelineConfig.h"
#include "NCCore/Realtime/BypassFlag.h"
#include "NCCore/Realtime/FrameWakeup.h"
#include "NCCore/Realtime/LevelMeter.h"
#include "NCCore/Realtime/PipelineStats.h"
#include "NCCore/Realtime/PrimingTarget.h"
#include "NCCore/Realtime/ProcessingThread.h"
#include "NCCore/Realtime/SPSCRingBuffer.h"
#include "NCCore/Units/CaptureUnit.h"
#include "NCCore/Units/PlaybackUnit.h"

namespace wexlo {

// One running route: capture device -> engine -> playback device, with its rings, counters and,
// for a threaded engine, a processing thread. Built whole, started, stopped and released whole.
// Every member function runs on the control side (the main thread).
class SendPipeline {
public:
    using FailureHandler = std::function<void(const DeviceFailure&)>;

    // Resolves the devices (absent output: "Wexlo App IO"). Throws DeviceError, PipelineError,
    // the engine's construction error, AUHALError or RealtimePCMConverterError.
    explicit SendPipeline(const SendPipelineConfig& config);
    // From devices already resolved; `config.input` and `config.output` are not used.
    SendPipeline(const AudioDeviceInfo& input, const AudioDeviceInfo& output, const SendPipelineConfig& config);
    ~SendPipeline();
    SendPipeline(const SendPipeline&) = delete;
    SendPipeline& operator=(const SendPipeline&) = delete;

    // Processing thread, playback, capture, then (with a handler) a device monitor. A failure
    // undoes what this call started and rethrows.
    void start(FailureHandler onFailure = nullptr);
    // Monitor, capture, processing thread, playback. Idempotent.
    void stop();

    bool isBypassed() const { return bypass_->isBypassed(); }
    void setBypassed(bool bypassed) { bypass_->setBypassed(bypassed); }

    const AudioDeviceInfo& inputDevice() const { return inputDevice_; }
    const AudioDeviceInfo& outputDevice() const { return outputDevice_; }
    const std::string& engineName() const { return engineName_; }
    int64_t engineLatencySamples() const { return engineLatencySamples_; }
    bool usesProcessingThread() const { return usesProcessingThread_; }
    const std::shared_ptr<PipelineStats>& stats() const { return stats_; }
    // Each frame's levels before and after the engine, written wherever the engine runs.
    std::shared_ptr<const LevelMeter> levels() const { return levels_; }
    const std::vector<std::string>& warnings() const { return warnings_; }
    std::optional<uint64_t> processingThreadID() const;
    std::optional<uint32_t> inputDeviceBufferFrames() const { return capture_->deviceBufferFrames(); }
    double inputConfiguredSampleRate() const { return capture_->configuredSampleRate(); }
    std::optional<uint32_t> outputDeviceBufferFrames() const { return playback_->deviceBufferFrames(); }
    double outputConfiguredSampleRate() const { return playback_->configuredSampleRate(); }
    double converterLatencyMilliseconds() const;
    // The render loop's current priming target in frames: low at construction, raised by
    // underruns while the pipeline runs, never lowered.
    int64_t primingFrames() const { return priming_->frames(); }
    // The added delay with the current priming target.
    LatencyEstimate latencyEstimate() const;

    // Inspection (diagnostics and tests).
    const CaptureUnit& capture() const { return *capture_; }
    const PlaybackUnit& playback() const { return *playback_; }
    bool hasProcessedRing() const { return threadedStage_.has_value(); }
    bool hasMonitor() const { return monitor_ != nullptr; }

private:
    struct ThreadedStage {
        std::shared_ptr<FrameSuppressor> suppressor;
        std::shared_ptr<SPSCRingBuffer> rawRing;
        std::shared_ptr<SPSCRingBuffer> processed;
        std::shared_ptr<FrameWakeup> wakeup;
        std::optional<double> workgroupDeadline;
    };

    SendPipeline(std::pair<AudioDeviceInfo, AudioDeviceInfo> devices, const SendPipelineConfig& config);
    void stopProcessingThread();
    void appendBufferWarning(const AudioDeviceInfo& device, double configuredRate, std::optional<uint32_t> actual);

    AudioDeviceInfo inputDevice_;
    AudioDeviceInfo outputDevice_;
    std::string engineName_;
    int64_t engineLatencySamples_ = 0;
    bool usesProcessingThread_ = false;
    std::shared_ptr<PipelineStats> stats_;
    std::shared_ptr<LevelMeter> levels_;
    std::vector<std::string> warnings_;
    std::shared_ptr<BypassFlag> bypass_;
    std::shared_ptr<PrimingTarget> priming_;
    std::unique_ptr<CaptureUnit> capture_;
    std::unique_ptr<PlaybackUnit> playback_;
    std::optional<ThreadedStage> threadedStage_;
    std::unique_ptr<ProcessingThread> processingThread_;
    std::unique_ptr<DeviceMonitor> monitor_;
};

}  // namespace wexlo
