#include "NCCore/Units/CaptureUnit.h"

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
}  // namespace

CaptureUnit::CaptureUnit(const AudioDeviceInfo& device, std::shared_ptr<SPSCRingBuffer> ring,
                         std::shared_ptr<PipelineStats> stats, std::shared_ptr<FrameWakeup> wakeup)
    : ring_(std::move(ring)), stats_(std::move(stats)), wakeup_(std::move(wakeup)), channels_(device.inputChannels) {
    WEXLO_PRECONDITION(channels_ >= 1, "capture device must have input channels");
    WEXLO_PRECONDITION(ring_ && stats_, "capture unit needs a ring and stats");
    unit_ = AUHALSupport::makeAUHAL();
    const auto channels = static_cast<uint32_t>(channels_);
    renderBufferList_ = std::make_unique<hal::OwnedAudioBufferList>(channels, maximumFramesPerSlice);
    monoScratch_ = std::make_unique<float[]>(maximumFramesPerSlice);

    check(unit_->setEnableIO(hal::kScopeInput, hal::IOUnit::kInputElement, true), "enabling input IO on capture unit");
    check(unit_->setEnableIO(hal::kScopeOutput, hal::IOUnit::kOutputElement, false),
          "disabling output IO on capture unit");
    check(unit_->setCurrentDevice(device.id), "binding capture unit to " + device.name);

    const std::string readOperation = "reading configured capture format for " + device.name;
    hal::StreamFormat deviceFormat;
    check(unit_->getStreamFormat(hal::kScopeInput, hal::IOUnit::kInputElement, deviceFormat), readOperation);
    if (!AUHALSupport::isValidSampleRate(deviceFormat.sampleRate)) {
        throw AUHALError::invalidSampleRate(readOperation, deviceFormat.sampleRate);
    }
    configuredSampleRate_ = deviceFormat.sampleRate;

    check(unit_->setStreamFormat(hal::kScopeOutput, hal::IOUnit::kInputElement,
                                 hal::StreamFormat::floatNonInterleaved(configuredSampleRate_, channels)),
          "setting capture client format (" + RealtimePCMConverterError::formatRate(configuredSampleRate_) +
              " Hz float)");
    check(unit_->setMaximumFramesPerSlice(maximumFramesPerSlice), "setting maximum frames per slice on capture unit");

    deviceBufferFrames_ =
        AUHALSupport::requestBufferFrameSize(device.id, AUHALSupport::requestedBufferFrames(configuredSampleRate_));

    if (configuredSampleRate_ != NCAudioFormat::sampleRate) {
        converter_ = std::make_unique<RealtimePCMConverter>(configuredSampleRate_, NCAudioFormat::sampleRate,
                                                            maximumFramesPerSlice);
        convertedScratch_ = std::make_unique<float[]>(static_cast<size_t>(converter_->maximumOutputFrames()));
        inputFIFO_ = std::make_unique<FixedSampleFIFO>(inputFIFOCapacity);
    }

    check(unit_->setLossCounters(&stats_->lostCycles, &stats_->graphXruns), "attaching the loss counters");
    check(unit_->setInputCallback({&CaptureUnit::captureRenderCallback, this}), "installing capture input callback");
    check(unit_->initialize(), "initializing capture unit");
}

CaptureUnit::~CaptureUnit() {
    stop();
    // The unit goes first: once it is gone no callback can touch the buffers below.
    unit_.reset();
}

double CaptureUnit::converterLatencyMilliseconds() const {
    return converter_ ? converter_->primeLatencyMilliseconds() : 0.0;
}

void CaptureUnit::start() {
    if (started_) {
        return;
    }
    if (inputFIFO_) {
        inputFIFO_->removeAll();
    }
    if (converter_) {
        if (const int32_t status = converter_->reset(); status != 0) {
            throw RealtimePCMConverterError::osStatus("resetting capture PCM converter", status);
        }
    }
    check(unit_->start(), "starting capture unit (microphone permission (TCC) missing?)");
    started_ = true;
}

void CaptureUnit::stop() {
    if (!started_) {
        return;
    }
    if (const hal::Status status = unit_->stop(); status != hal::kNoError) {
        std::fprintf(stderr, "warning: AudioOutputUnitStop failed on capture unit (OSStatus %d)\n",
                     static_cast<int>(status));
    }
    started_ = false;
}

hal::Status CaptureUnit::captureRenderCallback(void* refCon, hal::RenderActionFlags* flags, const hal::TimeStamp* time,
                                               uint32_t bus, uint32_t frames, hal::AudioBufferList* /*data*/) {
    return static_cast<CaptureUnit*>(refCon)->render(flags, time, bus, frames);
}

void CaptureUnit::writeToRing(const float* samples, int64_t count) {
    if (!ring_->write(samples, count)) {
        stats_->overruns.fetch_add(1, std::memory_order_relaxed);
    }
    stats_->updateRingWatermarks(*ring_);
}

void CaptureUnit::notifyConsumer() {
    if (wakeup_) wakeup_->notifyIfWaiting(ring_->availableToRead() >= NCAudioFormat::frameSize);
}

hal::Status CaptureUnit::render(hal::RenderActionFlags* flags, const hal::TimeStamp* time, uint32_t bus,
                                uint32_t frames) {
    if (frames > maximumFramesPerSlice) {
        stats_->captureErrors.fetch_add(1, std::memory_order_relaxed);
        return hal::kNoError;
    }
    renderBufferList_->reset(frames);
    hal::AudioBufferList* list = renderBufferList_->list();
    if (const hal::Status status = unit_->render(flags, time, bus, frames, list); status != hal::kNoError) {
        stats_->captureErrors.fetch_add(1, std::memory_order_relaxed);
        return status;
    }

    float* mono = monoScratch_.get();
    std::memset(mono, 0, frames * sizeof(float));
    for (uint32_t c = 0; c < list->numberBuffers; ++c) {
        const float* channel = list->buffers[c].data;
        if (channel == nullptr) {
            continue;
        }
        for (uint32_t i = 0; i < frames; ++i) {
            mono[i] += channel[i];
        }
    }
    const float scale = 1.0f / static_cast<float>(channels_);
    for (uint32_t i = 0; i < frames; ++i) {
        mono[i] *= scale;
    }

    if (!converter_) {
        writeToRing(mono, frames);
        notifyConsumer();
        return hal::kNoError;
    }

    if (const int64_t discarded = inputFIFO_->write(mono, frames); discarded > 0) {
        stats_->fifoOverruns.fetch_add(discarded, std::memory_order_relaxed);
    }
    while (inputFIFO_->availableToRead() > 0) {
        const RealtimePCMConversionResult result =
            converter_->convert(*inputFIFO_, convertedScratch_.get(), converter_->maximumOutputFrames());
        if (!result.succeeded() && !result.inputTemporarilyUnavailable()) {
            stats_->captureConverterErrors.fetch_add(1, std::memory_order_relaxed);
            break;
        }
        if (result.outputFrames > 0 && !ring_->write(convertedScratch_.get(), result.outputFrames)) {
            stats_->overruns.fetch_add(1, std::memory_order_relaxed);
        }
        stats_->updateRingWatermarks(*ring_);
        if (result.inputTemporarilyUnavailable() || result.inputFrames == 0) {
            break;
        }
    }
    notifyConsumer();
    return hal::kNoError;
}

}  // namespace wexlo
