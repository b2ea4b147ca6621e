/*
 * Keeps simulated device output in memory and turns it into a WAV file. The IO thread copies
 * frames into preallocated channel buffers and then publishes the new frame count; readers load
 * that count first and stay below it. The file sink forwards its cycles to such a recording and
 * leaves allocation and disk work to finish, outside the IO callback.
 */
#include <sndfile.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "AudioHAL/Simulated/OutputSink.h"

namespace wexlo::hal {

MemoryCaptureSink::MemoryCaptureSink(uint32_t channels, uint64_t capacityFrames)
    : channels_(channels), capacity_(capacityFrames), samples_(channels, std::vector<float>(capacityFrames, 0.0f)) {}

void MemoryCaptureSink::consume(const float* const* channels, uint32_t channelCount, uint32_t frames,
                                double sampleRate) noexcept {
    rate_.store(sampleRate, std::memory_order_relaxed);
    const uint64_t written = written_.load(std::memory_order_relaxed);
    const uint64_t room = capacity_ - written;
    // Frames past the capacity are cut, not wrapped: with 1000 frames allocated and 900 written, a
    // 480-frame cycle stores 100 and counts 380 as dropped.
    const uint64_t count = std::min<uint64_t>(frames, room);
    for (uint32_t c = 0; c < channels_; ++c) {
        float* destination = samples_[c].data() + written;
        // Recorded channels the device lacks get silence, which keeps all channels the same
        // length; extra device channels are ignored.
        if (c < channelCount) {
            std::memcpy(destination, channels[c], count * sizeof(float));
        } else {
            std::memset(destination, 0, count * sizeof(float));
        }
    }
    if (count < frames) {
        dropped_.fetch_add(frames - count, std::memory_order_relaxed);
    }
    // The release store follows the copies, so a reader that acquires the new count also sees the
    // samples below it.
    written_.store(written + count, std::memory_order_release);
}

std::vector<float> MemoryCaptureSink::channel(uint32_t index) const {
    const uint64_t written = framesWritten();
    if (index >= channels_) {
        return {};
    }
    return std::vector<float>(samples_[index].begin(), samples_[index].begin() + static_cast<ptrdiff_t>(written));
}

void MemoryCaptureSink::clear() {
    written_.store(0, std::memory_order_release);
    dropped_.store(0, std::memory_order_relaxed);
}

WavFileSink::WavFileSink(std::string path, uint32_t channels, uint64_t capacityFrames)
    : path_(std::move(path)), memory_(channels, capacityFrames) {}

WavFileSink::~WavFileSink() {
    try {
        finish();
    } catch (const std::exception&) {
        // Nothing sensible to do about a recording that cannot be written at teardown.
    }
}

void WavFileSink::consume(const float* const* channels, uint32_t channelCount, uint32_t frames,
                          double sampleRate) noexcept {
    memory_.consume(channels, channelCount, frames, sampleRate);
}

void WavFileSink::finish() {
    const uint32_t channels = memory_.channels();
    // The rate is still 0 when no cycle has run; the empty file then gets 48000.
    const double rate = memory_.lastSampleRate() > 0.0 ? memory_.lastSampleRate() : 48000.0;
    SF_INFO info{};
    info.samplerate = static_cast<int>(rate);
    info.channels = static_cast<int>(channels);
    info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
    SNDFILE* file = sf_open(path_.c_str(), SFM_WRITE, &info);
    if (file == nullptr) {
        throw std::runtime_error("cannot write " + path_ + ": " + sf_strerror(nullptr));
    }
    std::vector<std::vector<float>> data;
    for (uint32_t c = 0; c < channels; ++c) {
        data.push_back(memory_.channel(c));
    }
    const size_t frames = data.empty() ? 0 : data[0].size();
    // A WAV frame holds one sample per channel side by side: with 2 channels, frame 3 of channel 1
    // goes to index 7.
    std::vector<float> interleaved(frames * channels);
    for (size_t i = 0; i < frames; ++i) {
        for (uint32_t c = 0; c < channels; ++c) {
            interleaved[i * channels + c] = data[c][i];
        }
    }
    sf_writef_float(file, interleaved.data(), static_cast<sf_count_t>(frames));
    sf_close(file);
}

}  // namespace wexlo::hal
