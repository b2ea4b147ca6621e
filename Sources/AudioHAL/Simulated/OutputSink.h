#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace wexlo::hal {

// Receives what a simulated output device plays. `consume` runs on the device's IO thread: it
// must not allocate, lock or block.
class OutputSink {
public:
    virtual ~OutputSink() = default;
    virtual void consume(const float* const* channels, uint32_t channelCount, uint32_t frames,
                         double sampleRate) noexcept = 0;
};

// Records up to `capacityFrames` frames of `channels` channels into memory allocated up front;
// later frames are counted as dropped. Readers on other threads see every frame counted by
// `framesWritten`.
class MemoryCaptureSink final : public OutputSink {
public:
    MemoryCaptureSink(uint32_t channels, uint64_t capacityFrames);

    void consume(const float* const* channels, uint32_t channelCount, uint32_t frames,
                 double sampleRate) noexcept override;

    uint32_t channels() const { return channels_; }
    uint64_t framesWritten() const { return written_.load(std::memory_order_acquire); }
    uint64_t framesDropped() const { return dropped_.load(std::memory_order_relaxed); }
    double lastSampleRate() const { return rate_.load(std::memory_order_relaxed); }
    // A copy of one channel's recorded samples.
    std::vector<float> channel(uint32_t index) const;
    // Forgets what was recorded. Only while the device does not run (or is stepped by hand).
    void clear();

private:
    uint32_t channels_;
    uint64_t capacity_;
    std::vector<std::vector<float>> samples_;
    std::atomic<uint64_t> written_{0};
    std::atomic<uint64_t> dropped_{0};
    std::atomic<double> rate_{0.0};
};

// Records into memory like MemoryCaptureSink and writes a 32-bit float WAV file on `finish`
// (or destruction), at the rate of the last cycle.
class WavFileSink final : public OutputSink {
public:
    WavFileSink(std::string path, uint32_t channels, uint64_t capacityFrames);
    ~WavFileSink() override;

    void consume(const float* const* channels, uint32_t channelCount, uint32_t frames,
                 double sampleRate) noexcept override;
    // Writes the file; throws std::runtime_error when it cannot. Later calls rewrite it.
    void finish();
    const MemoryCaptureSink& recording() const { return memory_; }

private:
    std::string path_;
    MemoryCaptureSink memory_;
};

}  // namespace wexlo::hal
