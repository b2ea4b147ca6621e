/*
 * Gives audio tests one probe that records a device's input, one that plays a known signal into a
 * device, and a ramp to use as that signal. Each probe owns its IOUnit and passes itself as the
 * context pointer of a static callback; the atomic members make it neither copyable nor movable,
 * so that pointer keeps its target. configure() ends with initialize(), and starting is left to
 * the test through the public unit. Results travel from the callback to the test through atomics.
 */
#pragma once

#include <atomic>
#include <memory>
#include <vector>

#include "AudioHAL/IOUnit.h"
#include "AudioHAL/Selectors.h"

namespace wexlo::hal::testing {

// An input-only unit that records channel `channel` of what it captures into memory reserved up
// front.
class CaptureProbe {
public:
    // The channel must be below the device's input channel count, because the callback uses it
    // directly as a buffer index.
    CaptureProbe(std::shared_ptr<Backend> backend, size_t capacity, uint32_t channel = 0)
        : unit(std::make_unique<IOUnit>(std::move(backend))), channel_(channel) {
        // Sized once here, so recording never reallocates and the samples already counted stay
        // where they are.
        recorded_.resize(capacity);
    }
    // Stop first: the callbacks use members that are destroyed before the unit.
    ~CaptureProbe() {
        if (unit) unit->stop();
    }

    // Runs the steps in order and returns the first failure, skipping the rest. Input is enabled
    // and output disabled before the device is chosen, and the format is read only after that
    // because it belongs to the device.
    Status configure(ObjectID device) {
        Status status = unit->setEnableIO(kScopeInput, IOUnit::kInputElement, true);
        if (status == kNoError) status = unit->setEnableIO(kScopeOutput, IOUnit::kOutputElement, false);
        if (status == kNoError) status = unit->setCurrentDevice(device);
        StreamFormat format;
        if (status == kNoError) status = unit->getStreamFormat(kScopeInput, IOUnit::kInputElement, format);
        if (status == kNoError) {
            // Must exist before the callback is set, since the callback uses it without a check.
            buffers_ = std::make_unique<OwnedAudioBufferList>(format.channelsPerFrame, 8192);
            status = unit->setStreamFormat(kScopeOutput, IOUnit::kInputElement, format);
        }
        if (status == kNoError) status = unit->setInputCallback({&CaptureProbe::callback, this});
        if (status == kNoError) status = unit->initialize();
        return status;
    }

    // Copies only the counted prefix. The callback publishes the count after writing the samples,
    // so each sample below it is complete even while recording goes on.
    std::vector<float> recorded() const {
        return {recorded_.begin(), recorded_.begin() + static_cast<long>(count_.load())};
    }
    uint64_t callbacks() const { return callbacks_.load(); }
    uint32_t lastFrames() const { return lastFrames_.load(); }
    Status lastStatus() const { return lastStatus_.load(); }

    std::unique_ptr<IOUnit> unit;

private:
    static Status callback(void* refCon, RenderActionFlags* flags, const TimeStamp* time, uint32_t bus, uint32_t frames,
                           AudioBufferList*) {
        auto* self = static_cast<CaptureProbe*>(refCon);
        // The buffers are reused, so their size is set to this cycle's frame count before each
        // render.
        self->buffers_->reset(frames);
        const Status status = self->unit->render(flags, time, bus, frames, self->buffers_->list());
        self->lastStatus_.store(status);
        self->lastFrames_.store(frames);
        if (status == kNoError) {
            const float* samples = self->buffers_->list()->buffers[self->channel_].data;
            size_t count = self->count_.load(std::memory_order_relaxed);
            // Samples beyond the capacity are dropped: with room for 1000 and cycles of 480
            // frames, the third cycle stores 40 and later ones none.
            for (uint32_t i = 0; i < frames && count < self->recorded_.size(); ++i) {
                self->recorded_[count++] = samples[i];
            }
            self->count_.store(count, std::memory_order_release);
        }
        // Failed renders count too, so callbacks can rise while nothing is recorded; lastStatus()
        // tells the two apart.
        self->callbacks_.fetch_add(1);
        return status;
    }

    uint32_t channel_;
    std::unique_ptr<OwnedAudioBufferList> buffers_;
    std::vector<float> recorded_;
    std::atomic<size_t> count_{0};
    std::atomic<uint64_t> callbacks_{0};
    std::atomic<uint32_t> lastFrames_{0};
    std::atomic<Status> lastStatus_{kNoError};
};

// An output-only unit that plays `signal` (then silence) on every client channel.
class PlaybackProbe {
public:
    PlaybackProbe(std::shared_ptr<Backend> backend, std::vector<float> signal)
        : unit(std::make_unique<IOUnit>(std::move(backend))), signal_(std::move(signal)) {}
    ~PlaybackProbe() {
        if (unit) unit->stop();
    }

    // With clientChannels 0 the client side takes the device's own format. Any other value
    // replaces only the channel count, so the unit has to accept a client layout that may differ
    // from the device's.
    Status configure(ObjectID device, uint32_t clientChannels = 0) {
        Status status = unit->setCurrentDevice(device);  // output is enabled by default
        StreamFormat format;
        if (status == kNoError) status = unit->getStreamFormat(kScopeOutput, IOUnit::kOutputElement, format);
        if (status == kNoError && clientChannels != 0) {
            format.channelsPerFrame = clientChannels;
        }
        if (status == kNoError) status = unit->setStreamFormat(kScopeInput, IOUnit::kOutputElement, format);
        if (status == kNoError) status = unit->setRenderCallback({&PlaybackProbe::callback, this});
        if (status == kNoError) status = unit->initialize();
        return status;
    }

    uint64_t callbacks() const { return callbacks_.load(); }
    uint32_t lastBufferCount() const { return lastBuffers_.load(); }

    std::unique_ptr<IOUnit> unit;

private:
    static Status callback(void* refCon, RenderActionFlags*, const TimeStamp*, uint32_t, uint32_t frames,
                           AudioBufferList* data) {
        auto* self = static_cast<PlaybackProbe*>(refCon);
        self->lastBuffers_.store(data->numberBuffers);
        for (uint32_t i = 0; i < frames; ++i) {
            const float sample = self->position_ < self->signal_.size() ? self->signal_[self->position_] : 0.0f;
            // Advances past the end of the signal as well, which is what makes silence follow it
            // and keeps it from repeating.
            ++self->position_;
            for (uint32_t c = 0; c < data->numberBuffers; ++c) {
                data->buffers[c].data[i] = sample;
            }
        }
        self->callbacks_.fetch_add(1);
        return kNoError;
    }

    std::vector<float> signal_;
    size_t position_ = 0;
    std::atomic<uint64_t> callbacks_{0};
    std::atomic<uint32_t> lastBuffers_{0};
};

// Starts at one step rather than zero, so the first sample differs from silence. With the default
// scale sample 0 is 1/4096 and sample 4095 is exactly 1.0; longer ramps go above 1.0.
inline std::vector<float> ramp(size_t count, float scale = 1.0f / 4096.0f) {
    std::vector<float> values(count);
    for (size_t i = 0; i < count; ++i) {
        values[i] = static_cast<float>(i + 1) * scale;
    }
    return values;
}

}  // namespace wexlo::hal::testing
