#include "NCCore/Pipeline/DevicePipeline.h"

#include <bit>
#include <map>
#include <utility>

#include "NCCore/Engines/EngineFactory.h"
#include "NCCore/Audio/NCAudioFormat.h"
#include "NCCore/Engines/PassthroughSuppressor.h"
#include "NCCore/Pipeline/PipelineError.h"
#include "AudioHAL/Precondition.h"
#include "NCCore/Units/AUHALSupport.h"

namespace wexlo {

namespace {
const AudioDeviceInfo& validated(const AudioDeviceInfo& input, const AudioDeviceInfo& output) {
    if (input.inputChannels < 1) {
        throw PipelineError::noInputChannels(input.name);
    }
    if (output.outputChannels < 1) {
        throw PipelineError::noOutputChannels(output.name);
    }
    if (input.uid == output.uid) {
        throw PipelineError::inputEqualsOutput(input.name);
    }
    return input;
}
}  // namespace

DevicePipeline::DevicePipeline(const AudioDeviceInfo& input, const AudioDeviceInfo& output,
                               const PipelineSettings& config)
    : inputDevice_(validated(input, output)), outputDevice_(output) {
    WEXLO_PRECONDITION(config.primingFrames > 0, "primingFrames must be positive");
    WEXLO_PRECONDITION(config.ringCapacity > 0, "ringCapacity must be positive");

    auto ring = std::make_shared<SPSCRingBuffer>(config.ringCapacity);
    stats_ = std::make_shared<PipelineStats>();
    bypass_ = std::make_shared<BypassFlag>();

    const EngineRuntime engine = EngineFactory::make(config.engine, config.dfn3ModelPath);
    engineName_ = engine.frameSuppressor()->name();
    engineLatencySamples_ = engine.frameSuppressor()->latencySamples();
    levels_ = std::make_shared<LevelMeter>(engine.frameSuppressor()->speechDecision(), engineLatencySamples_);

    // Starts at the ceiling until the devices' block sizes are known below.
    const int64_t ceiling = config.primingFrames * NCAudioFormat::frameSize;
    priming_ = std::make_shared<PrimingTarget>(ceiling, ceiling);

    // Only a processing thread sleeps on the capture side's frames.
    const std::shared_ptr<FrameWakeup> wakeup = engine.isRealtime() ? nullptr : std::make_shared<FrameWakeup>();
    capture_ = std::make_unique<CaptureUnit>(inputDevice_, ring, stats_, wakeup);

    if (engine.isRealtime()) {
        playback_ = std::make_unique<PlaybackUnit>(outputDevice_, ring, engine.realtimeEngine(), stats_, priming_,
                                                   bypass_, levels_);
        usesProcessingThread_ = false;
    } else {
        auto processed = std::make_shared<SPSCRingBuffer>(config.ringCapacity);
        threadedStage_ =
            ThreadedStage{engine.threadedEngine(), ring, processed, wakeup, config.processingWorkgroupDeadline};
        usesProcessingThread_ = true;
        playback_ = std::make_unique<PlaybackUnit>(outputDevice_, processed, std::make_shared<PassthroughSuppressor>(),
                                                   stats_, priming_, bypass_, nullptr, ring);
    }
    priming_->startAt(PrimingTarget::initialSamples(capture_->deviceBufferFrames(), capture_->configuredSampleRate(),
                                                    playback_->deviceBufferFrames(),
                                                    playback_->configuredSampleRate()));

    stats_->inputConfiguredRateBits.store(std::bit_cast<uint64_t>(capture_->configuredSampleRate()),
                                          std::memory_order_relaxed);
    stats_->outputConfiguredRateBits.store(std::bit_cast<uint64_t>(playback_->configuredSampleRate()),
                                           std::memory_order_relaxed);

    appendBufferWarning(inputDevice_, capture_->configuredSampleRate(), capture_->deviceBufferFrames());
    appendBufferWarning(outputDevice_, playback_->configuredSampleRate(), playback_->deviceBufferFrames());
}

DevicePipeline::~DevicePipeline() { stop(); }

void DevicePipeline::appendBufferWarning(const AudioDeviceInfo& device, double configuredRate,
                                         std::optional<uint32_t> actual) {
    const std::optional<uint32_t> requested = AUHALSupport::requestedBufferFramesIfValid(configuredRate);
    if (!requested || !actual || *actual == *requested) {
        return;
    }
    warnings_.push_back(device.name + " uses a " + std::to_string(*actual) + "-frame IO buffer (requested " +
                        std::to_string(*requested) + "); the ring buffer absorbs the mismatch.");
}

void DevicePipeline::stopProcessingThread() {
    if (processingThread_) {
        processingThread_->stopAndJoin();
        processingThread_.reset();
    }
}

void DevicePipeline::start(FailureHandler onFailure) {
    if (threadedStage_) {
        stopProcessingThread();
        processingThread_ = std::make_unique<ProcessingThread>(
            threadedStage_->suppressor, threadedStage_->rawRing, threadedStage_->processed, stats_, priming_, bypass_,
            threadedStage_->workgroupDeadline, threadedStage_->wakeup, levels_);
        processingThread_->start();
    }
    try {
        playback_->start();
    } catch (...) {
        stopProcessingThread();
        throw;
    }
    try {
        capture_->start();
    } catch (...) {
        playback_->stop();
        stopProcessingThread();
        throw;
    }
    if (onFailure) {
        const std::map<std::string, double> rates{{inputDevice_.uid, capture_->configuredSampleRate()},
                                                  {outputDevice_.uid, playback_->configuredSampleRate()}};
        auto monitor = std::make_unique<DeviceMonitor>(std::vector<AudioDeviceInfo>{inputDevice_, outputDevice_}, rates,
                                                       stats_, std::move(onFailure));
        monitor->start();
        monitor_ = std::move(monitor);
    }
}

void DevicePipeline::stop() {
    if (monitor_) {
        monitor_->stop();
        monitor_.reset();
    }
    capture_->stop();
    stopProcessingThread();
    playback_->stop();
}

PipelineFacts DevicePipeline::facts() const {
    return PipelineFacts{
        inputDevice_,
        outputDevice_,
        engineName_,
        engineLatencySamples_,
        usesProcessingThread_,
        processingThread_ ? processingThread_->kernelThreadID() : std::nullopt,
        capture_->deviceBufferFrames(),
        capture_->configuredSampleRate(),
        playback_->deviceBufferFrames(),
        playback_->configuredSampleRate(),
        capture_->converterLatencyMilliseconds() + playback_->converterLatencyMilliseconds(),
        priming_->samples(),
    };
}

}  // namespace wexlo
