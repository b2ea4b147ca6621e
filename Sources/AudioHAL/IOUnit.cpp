#include "AudioHAL/IOUnit.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "AudioHAL/AudioObject.h"

namespace wexlo::hal {

namespace {
bool isInputSide(PropertyScope scope, PropertyElement element) {
    return element == IOUnit::kInputElement && (scope == kScopeInput || scope == kScopeOutput);
}
bool isOutputSide(PropertyScope scope, PropertyElement element) {
    return element == IOUnit::kOutputElement && (scope == kScopeInput || scope == kScopeOutput);
}
Status checkScope(PropertyScope scope, PropertyElement element) {
    if (scope != kScopeInput && scope != kScopeOutput) {
        return kInvalidScopeError;
    }
    if (element != IOUnit::kInputElement && element != IOUnit::kOutputElement) {
        return kInvalidElementError;
    }
    return kNoError;
}
}  // namespace

bool IOUnit::componentAvailable() { return currentBackend() != nullptr; }

Status IOUnit::instantiate(std::unique_ptr<IOUnit>& unit) {
    auto backend = currentBackend();
    if (!backend) {
        return kNotRunningError;
    }
    unit = std::make_unique<IOUnit>(std::move(backend));
    return kNoError;
}

IOUnit::IOUnit(std::shared_ptr<Backend> backend) : backend_(std::move(backend)) {}

IOUnit::~IOUnit() { uninitialize(); }

Status IOUnit::setEnableIO(PropertyScope scope, PropertyElement element, bool enable) {
    if (Status status = checkScope(scope, element); status != kNoError) {
        return status;
    }
    if (initialized_) {
        return kCannotDoInCurrentContextError;
    }
    if (scope == kScopeInput && element == kInputElement) {
        inputEnabled_ = enable;
    } else if (scope == kScopeOutput && element == kOutputElement) {
        outputEnabled_ = enable;
    } else {
        return kInvalidElementError;
    }
    return kNoError;
}

Status IOUnit::getEnableIO(PropertyScope scope, PropertyElement element, bool& enabled) const {
    if (Status status = checkScope(scope, element); status != kNoError) {
        return status;
    }
    if (scope == kScopeInput && element == kInputElement) {
        enabled = inputEnabled_;
    } else if (scope == kScopeOutput && element == kOutputElement) {
        enabled = outputEnabled_;
    } else {
        return kInvalidElementError;
    }
    return kNoError;
}

Status IOUnit::setCurrentDevice(ObjectID device) {
    if (initialized_) {
        return kCannotDoInCurrentContextError;
    }
    DeviceIOInfo info;
    if (Status status = backend_->deviceIOInfo(device, info); status != kNoError) {
        return status;
    }
    device_ = device;
    inputClientFormat_ = {};
    outputClientFormat_ = {};
    return kNoError;
}

Status IOUnit::getCurrentDevice(ObjectID& device) const {
    device = device_;
    return kNoError;
}

Status IOUnit::readDevice(DeviceIOInfo& info) const {
    if (device_ == kUnknownObject) {
        return kNoConnectionError;
    }
    return backend_->deviceIOInfo(device_, info);
}

Status IOUnit::getStreamFormat(PropertyScope scope, PropertyElement element, StreamFormat& format) const {
    if (Status status = checkScope(scope, element); status != kNoError) {
        return status;
    }
    DeviceIOInfo info;
    if (Status status = readDevice(info); status != kNoError) {
        return status;
    }
    if (isInputSide(scope, element)) {
        if (scope == kScopeInput) {  // device side of capture
            format = StreamFormat::floatNonInterleaved(info.sampleRate, info.inputChannels);
        } else {
            format = inputClientFormat_.channelsPerFrame != 0
                         ? inputClientFormat_
                         : StreamFormat::floatNonInterleaved(info.sampleRate, info.inputChannels);
        }
    } else {
        if (scope == kScopeOutput) {  // device side of playback
            format = StreamFormat::floatNonInterleaved(info.sampleRate, info.outputChannels);
        } else {
            format = outputClientFormat_.channelsPerFrame != 0
                         ? outputClientFormat_
                         : StreamFormat::floatNonInterleaved(info.sampleRate, info.outputChannels);
        }
    }
    return kNoError;
}

Status IOUnit::setStreamFormat(PropertyScope scope, PropertyElement element, const StreamFormat& format) {
    if (Status status = checkScope(scope, element); status != kNoError) {
        return status;
    }
    const bool inputClient = isInputSide(scope, element) && scope == kScopeOutput;
    const bool outputClient = isOutputSide(scope, element) && scope == kScopeInput;
    if (!inputClient && !outputClient) {
        return kIllegalOperationError;  // the device sides follow the device
    }
    if (initialized_) {
        return kCannotDoInCurrentContextError;
    }
    if (format.sampleFormat != SampleFormat::float32 || format.interleaved || format.channelsPerFrame == 0 ||
        !std::isfinite(format.sampleRate) || format.sampleRate <= 0.0) {
        return kFormatNotSupportedError;
    }
    DeviceIOInfo info;
    if (Status status = readDevice(info); status != kNoError) {
        return status;
    }
    if (format.sampleRate != info.sampleRate) {
        return kFormatNotSupportedError;
    }
    (inputClient ? inputClientFormat_ : outputClientFormat_) = format;
    return kNoError;
}

Status IOUnit::setMaximumFramesPerSlice(uint32_t frames) {
    if (initialized_) {
        return kCannotDoInCurrentContextError;
    }
    if (frames == 0) {
        return kInvalidParameterError;
    }
    maximumFramesPerSlice_ = frames;
    return kNoError;
}

Status IOUnit::getMaximumFramesPerSlice(uint32_t& frames) const {
    frames = maximumFramesPerSlice_;
    return kNoError;
}

Status IOUnit::setInputCallback(const RenderCallbackStruct& callback) {
    if (isRunning()) {
        return kCannotDoInCurrentContextError;
    }
    inputCallback_ = callback;
    return kNoError;
}

Status IOUnit::setLossCounters(std::atomic<int64_t>* lostCycles, std::atomic<int64_t>* graphXruns) {
    if (isRunning()) {
        return kCannotDoInCurrentContextError;
    }
    lostCycles_ = lostCycles;
    graphXruns_ = graphXruns;
    return kNoError;
}

Status IOUnit::setRenderCallback(const RenderCallbackStruct& callback) {
    if (isRunning()) {
        return kCannotDoInCurrentContextError;
    }
    renderCallback_ = callback;
    return kNoError;
}

Status IOUnit::initialize() {
    if (initialized_) {
        return kNoError;
    }
    if (!inputEnabled_ && !outputEnabled_) {
        return kInvalidElementError;
    }
    DeviceIOInfo info;
    if (Status status = readDevice(info); status != kNoError) {
        return status;
    }
    if ((inputEnabled_ && info.inputChannels == 0) || (outputEnabled_ && info.outputChannels == 0)) {
        return kInvalidElementError;
    }
    const StreamFormat inputFormat = inputClientFormat_.channelsPerFrame != 0
                                         ? inputClientFormat_
                                         : StreamFormat::floatNonInterleaved(info.sampleRate, info.inputChannels);
    const StreamFormat outputFormat = outputClientFormat_.channelsPerFrame != 0
                                          ? outputClientFormat_
                                          : StreamFormat::floatNonInterleaved(info.sampleRate, info.outputChannels);
    if ((inputEnabled_ && inputFormat.sampleRate != info.sampleRate) ||
        (outputEnabled_ && outputFormat.sampleRate != info.sampleRate)) {
        return kFormatNotSupportedError;
    }
    // Sized for the largest cycle the device can run, whatever the slice limit says, so that no
    // cycle ever needs memory that is not there.
    const uint32_t frames = std::max(maximumFramesPerSlice_, info.maximumBufferFrames);
    clientRate_ = info.sampleRate;
    inputChannels_ = inputEnabled_ ? inputFormat.channelsPerFrame : 0;
    outputChannels_ = outputEnabled_ ? outputFormat.channelsPerFrame : 0;
    inputBuffers_ = inputChannels_ ? std::make_unique<OwnedAudioBufferList>(inputChannels_, frames) : nullptr;
    outputBuffers_ = outputChannels_ ? std::make_unique<OwnedAudioBufferList>(outputChannels_, frames) : nullptr;
    initialized_ = true;
    return kNoError;
}

Status IOUnit::uninitialize() {
    stop();
    initialized_ = false;
    inputBuffers_.reset();
    outputBuffers_.reset();
    return kNoError;
}

Status IOUnit::start() {
    if (!initialized_) {
        return kUninitializedError;
    }
    if (connection_) {
        return kNoError;
    }
    return backend_->connectIOFor(device_, *this, inputChannels_ != 0, outputChannels_ != 0, connection_);
}

Status IOUnit::stop() {
    connection_.reset();
    return kNoError;
}

Status IOUnit::render(RenderActionFlags* flags, const TimeStamp* time, uint32_t bus, uint32_t frames,
                      AudioBufferList* data) {
    const IOCycle* cycle = currentCycle_;
    if (cycle == nullptr) {
        return kCannotDoInCurrentContextError;
    }
    if (bus != kInputElement) {
        return kInvalidElementError;
    }
    if (data == nullptr || data->numberBuffers != inputChannels_) {
        return kParameterError;
    }
    if (frames > cycle->frames || frames > inputBuffers_->capacityFrames()) {
        return kTooManyFramesToProcessError;
    }
    const uint32_t bytes = frames * static_cast<uint32_t>(sizeof(float));
    for (uint32_t c = 0; c < data->numberBuffers; ++c) {
        AudioBuffer& buffer = data->buffers[c];
        if (buffer.data == nullptr) {
            buffer.data = inputBuffers_->channel(c);
        } else if (buffer.dataByteSize < bytes) {
            return kParameterError;
        }
        buffer.numberChannels = 1;
        buffer.dataByteSize = bytes;
        if (c < cycle->inputChannels && cycle->input != nullptr) {
            std::memcpy(buffer.data, cycle->input[c], bytes);
        } else {
            std::memset(buffer.data, 0, bytes);
        }
    }
    (void)flags;
    (void)time;
    return kNoError;
}

void IOUnit::ioCycle(const IOCycle& cycle) noexcept {
    if (cycle.bufferMissing && lostCycles_ != nullptr) {
        lostCycles_->fetch_add(1, std::memory_order_relaxed);
    }
    if (cycle.skippedCycles != 0 && graphXruns_ != nullptr) {
        graphXruns_->fetch_add(cycle.skippedCycles, std::memory_order_relaxed);
    }
    if (cycle.sampleRate != clientRate_) {
        rateMismatchCycles_.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    if (inputChannels_ != 0 && inputCallback_.proc != nullptr && cycle.input != nullptr) {
        RenderActionFlags flags = 0;
        currentCycle_ = &cycle;
        inputCallback_.proc(inputCallback_.refCon, &flags, &cycle.time, kInputElement, cycle.frames, nullptr);
        currentCycle_ = nullptr;
    }
    if (outputChannels_ != 0 && renderCallback_.proc != nullptr && cycle.output != nullptr &&
        cycle.frames <= outputBuffers_->capacityFrames()) {
        outputBuffers_->reset(cycle.frames);
        for (uint32_t c = 0; c < outputChannels_; ++c) {
            std::memset(outputBuffers_->channel(c), 0, cycle.frames * sizeof(float));
        }
        RenderActionFlags flags = 0;
        const Status status = renderCallback_.proc(renderCallback_.refCon, &flags, &cycle.time, kOutputElement,
                                                   cycle.frames, outputBuffers_->list());
        if (status != kNoError || (flags & kRenderActionOutputIsSilence) != 0) {
            return;
        }
        const AudioBufferList* rendered = outputBuffers_->list();
        const uint32_t channels = std::min(outputChannels_, cycle.outputChannels);
        for (uint32_t c = 0; c < channels; ++c) {
            // A callback may point a buffer at its own memory, as the platform allows.
            const float* source = rendered->buffers[c].data;
            if (source == nullptr) {
                continue;
            }
            float* destination = cycle.output[c];
            for (uint32_t i = 0; i < cycle.frames; ++i) {
                destination[i] += source[i];
            }
        }
    }
}

}  // namespace wexlo::hal
