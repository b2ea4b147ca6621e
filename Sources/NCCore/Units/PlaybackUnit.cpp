#include "NCCore/Units/PlaybackUnit.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "AudioHAL/Precondition.h"
#include "AudioHAL/StreamFormat.h"
#include "NCCore/Audio/NCAudioFormat.h"
#include "NCCore/Realtime/RealtimePCMConverterError.h"
#include "NCCore/Units/AUHALError.h"
#include "NCCore/Units/AUHALSupport.h"

namespace wexlo {

namespace {
void check(hal::Status status, const std::string& operation) {
    if (status != hal::kNoError) {
        throw AUHALError::osStatus(operation, status);
    }
}

std::shared_ptr<PrimingTarget> fixedPriming(int64_t primingFrames) {
    WEXLO_PRECONDITION(primingFrames > 0, "RenderLoop primingFrames must be positive");
    WEXLO_PRECONDITION(primingFrames <= INT64_MAX / 4 / NCAudioFormat::frameSize, "RenderLoop primingFrames too large");
    return std::make_shared<PrimingTarget>(primingFrames * NCAudioFormat::frameSize);
}
}  // namespace

PlaybackUnit::PlaybackUnit(const AudioDeviceInfo& device, std::shared_ptr<SPSCRingBuffer> ring,
                           std::shared_ptr<NoiseSuppressor> suppressor, std::shared_ptr<PipelineStats> stats,
                           int64_t primingFrames, std::shared_ptr<BypassFlag> bypass)
    : PlaybackUnit(device, std::move(ring), std::move(suppressor), std::move(stats), fixedPriming(primingFrames),
                   std::move(bypass)) {}

PlaybackUnit::PlaybackUnit(const AudioDeviceInfo& device, std::shared_ptr<SPSCRingBuffer> ring,
                           std::shared_ptr<NoiseSuppressor> suppressor, std::shared_ptr<PipelineStats> stats,
                           std::shared_ptr<PrimingTarget> priming, std::shared_ptr<BypassFlag> bypass,
                           std::shared_ptr<LevelMeter> levels, std::shared_ptr<const SPSCRingBuffer> upstream)
    : suppressor_(std::move(suppressor)), stats_(std::move(stats)), channels_(device.outputChannels) {
    WEXLO_PRECONDITION(channels_ >= 1, "playback device must have output channels");
    WEXLO_PRECONDITION(suppressor_ && stats_ && ring && bypass, "playback unit needs ring, engine, stats, bypass");
    unit_ = AUHALSupport::makeAUHAL();
    renderLoop_ = std::make_unique<RenderLoop>(std::move(ring), suppressor_->rtProcessor(), stats_, std::move(priming),
                                               std::move(bypass), std::move(levels), std::move(upstream));
    channelPointers_ = std::make_unique<float*[]>(static_cast<size_t>(channels_));

    check(unit_->setEnableIO(hal::kScopeOutput, hal::IOUnit::kOutputElement, true),
          "enabling output IO on playback unit");
    check(unit_->setEnableIO(hal::kScopeInput, hal::IOUnit::kInputElement, false),
          "disabling input IO on playback unit");
    check(unit_->setCurrentDevice(device.id), "binding playback unit to " + device.name);

    const std::string readOperation = "reading configured playback format for " + device.name;
    hal::StreamFormat deviceFormat;
    check(unit_->getStreamFormat(hal::kScopeOutput, hal::IOUnit::kOutputElement, deviceFormat), readOperation);
    if (!AUHALSupport::isValidSampleRate(deviceFormat.sampleRate)) {
        throw AUHALError::invalidSampleRate(readOperation, deviceFormat.sampleRate);
    }
    configuredSampleRate_ = deviceFormat.sampleRate;

    check(unit_->setStreamFormat(
              hal::kScopeInput, hal::IOUnit::kOutputElement,
              hal::StreamFormat::floatNonInterleaved(configuredSampleRate_, static_cast<uint32_t>(channels_))),
          "setting playback client format (" + RealtimePCMConverterError::formatRate(configuredSampleRate_) +
              " Hz float)");
    check(unit_->setMaximumFramesPerSlice(maximumFramesPerSlice), "setting maximum frames per slice on playback unit");

    deviceBufferFrames_ =
        AUHALSupport::requestBufferFrameSize(device.id, AUHALSupport::requestedBufferFrames(configuredSampleRate_));

    if (configuredSampleRate_ != NCAudioFormat::sampleRate) {
        // Enough 48 kHz input for a full slice at the device rate, plus a guard.
        const auto maximumInput = static_cast<int64_t>(
            std::ceil(maximumFramesPerSlice * NCAudioFormat::sampleRate / configuredSampleRate_) + 64.0);
        converter_ =
            std::make_unique<RealtimePCMConverter>(NCAudioFormat::sampleRate, configuredSampleRate_, maximumInput);
        nativeMonoScratch_ = std::make_unique<float[]>(maximumFramesPerSlice);
    }

    check(unit_->setLossCounters(&stats_->lostCycles, &stats_->graphXruns), "attaching the loss counters");
    check(unit_->setRenderCallback({&PlaybackUnit::playbackRenderCallback, this}),
          "installing playback render callback");
    check(unit_->initialize(), "initializing playback unit");
}

PlaybackUnit::~PlaybackUnit() {
    stop();
    unit_.reset();
}

double PlaybackUnit::converterLatencyMilliseconds() const {
    return converter_ ? converter_->primeLatencyMilliseconds() : 0.0;
}

void PlaybackUnit::start() {
    if (started_) {
        return;
    }
    if (converter_) {
        if (const int32_t status = converter_->reset(); status != 0) {
            throw RealtimePCMConverterError::osStatus("resetting playback PCM converter", status);
        }
    }
    check(unit_->start(), "starting playback unit");
    started_ = true;
}

void PlaybackUnit::stop() {
    if (!started_) {
        return;
    }
    if (const hal::Status status = unit_->stop(); status != hal::kNoError) {
        std::fprintf(stderr, "warning: AudioOutputUnitStop failed on playback unit (OSStatus %d)\n",
                     static_cast<int>(status));
    }
    started_ = false;
}

hal::Status PlaybackUnit::playbackRenderCallback(void* refCon, hal::RenderActionFlags* /*flags*/,
                                                 const hal::TimeStamp* /*time*/, uint32_t /*bus*/, uint32_t frames,
                                                 hal::AudioBufferList* data) {
    if (data == nullptr) {
        return hal::kNoError;
    }
    return static_cast<PlaybackUnit*>(refCon)->render(frames, data);
}

int32_t PlaybackUnit::playbackConverterInputProc(void* context, float* destination, int64_t& frameCount) noexcept {
    auto* self = static_cast<PlaybackUnit*>(context);
    if (self == nullptr || !self->converter_ || frameCount > self->converter_->maximumInputFrames()) {
        frameCount = 0;
        return RealtimePCMConverter::parameterErrorStatus;
    }
    self->canonicalChannelPointer_[0] = destination;
    self->renderLoop_->render(self->canonicalChannelPointer_, 1, frameCount);
    return 0;
}

void PlaybackUnit::fillSilence(int count, uint32_t frames) {
    for (int c = 0; c < count; ++c) {
        std::memset(channelPointers_[static_cast<size_t>(c)], 0, frames * sizeof(float));
    }
}

hal::Status PlaybackUnit::render(uint32_t frames, hal::AudioBufferList* data) {
    const uint32_t available = std::min(static_cast<uint32_t>(channels_), data->numberBuffers);
    int k = 0;
    for (uint32_t c = 0; c < available; ++c) {
        if (float* buffer = data->buffers[c].data) {
            channelPointers_[static_cast<size_t>(k++)] = buffer;
        }
    }
    if (k < 1 || frames < 1) {
        return hal::kNoError;
    }
    if (!converter_) {
        renderLoop_->render(channelPointers_.get(), k, frames);
        return hal::kNoError;
    }
    if (frames > maximumFramesPerSlice || frames > converter_->maximumOutputFrames()) {
        fillSilence(k, frames);
        stats_->playbackConverterErrors.fetch_add(1, std::memory_order_relaxed);
        return hal::kNoError;
    }
    float* native = nativeMonoScratch_.get();
    const RealtimePCMConversionResult result =
        converter_->convert(&PlaybackUnit::playbackConverterInputProc, this, native, frames);
    if (!result.succeeded()) {
        fillSilence(k, frames);
        stats_->playbackConverterErrors.fetch_add(1, std::memory_order_relaxed);
        return hal::kNoError;
    }
    if (result.outputFrames < frames) {
        std::memset(native + result.outputFrames, 0,
                    (frames - static_cast<size_t>(result.outputFrames)) * sizeof(float));
        stats_->playbackConverterErrors.fetch_add(1, std::memory_order_relaxed);
    }
    for (int c = 0; c < k; ++c) {
        std::memcpy(channelPointers_[static_cast<size_t>(c)], native, frames * sizeof(float));
    }
    return hal::kNoError;
}

}  // namespace wexlo
