#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "NCCore/Devices/AudioDeviceInfo.h"
#include "NCCore/Devices/DeviceFailure.h"
#include "NCCore/Devices/DeviceMonitor.h"
#include "NCCore/Audio/FrameSuppressor.h"
#include "NCCore/Pipeline/Pipeline.h"
#include "NCCore/Pipeline/PipelineSettings.h"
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

// Capture device -> engine -> playback device, with its rings, counters and, for a threaded
// engine, a processing thread. What the send and receive routes share once their devices are
// resolved; each of them is this with its own choice of devices.
class DevicePipeline : public Pipeline {
public:
    // Throws PipelineError, the engine's construction error, AUHALError or
    // RealtimePCMConverterError.
    DevicePipeline(const AudioDeviceInfo& input, const AudioDeviceInfo& output, const PipelineSettings& config);
    ~DevicePipeline() override;
    DevicePipeline(const DevicePipeline&) = delete;
    DevicePipeline& operator=(const DevicePipeline&) = delete;

    // Processing thread, playback, capture, then (with a handler) a device monitor.
    void start(FailureHandler onFailure = nullptr) override;
    // Monitor, capture, processing thread, playback.
    void stop() override;

    bool isBypassed() const override { return bypass_->isBypassed(); }
    void setBypassed(bool bypassed) override { bypass_->setBypassed(bypassed); }
    std::shared_ptr<PipelineStats> stats() const override { return stats_; }
    std::shared_ptr<const LevelMeter> levels() const override { return levels_; }
    std::vector<std::string> warnings() const override { return warnings_; }
    PipelineFacts facts() const override;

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
