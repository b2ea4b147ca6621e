#include <sndfile.h>

#include <cmath>
#include <cstring>
#include <numbers>
#include <stdexcept>

#include "AudioHAL/Simulated/InputSource.h"

namespace wexlo::hal {

namespace {

class SilenceSource final : public InputSource {
public:
    void render(float* const* channels, uint32_t channelCount, uint32_t frames, double) noexcept override {
        for (uint32_t c = 0; c < channelCount; ++c) {
            std::memset(channels[c], 0, frames * sizeof(float));
        }
    }
};

class ToneSource final : public InputSource {
public:
    ToneSource(double frequency, float amplitude) : frequency_(frequency), amplitude_(amplitude) {}

    void render(float* const* channels, uint32_t channelCount, uint32_t frames, double sampleRate) noexcept override {
        if (channelCount == 0) {
            return;
        }
        const double step = 2.0 * std::numbers::pi * frequency_ / sampleRate;
        for (uint32_t i = 0; i < frames; ++i) {
            channels[0][i] = amplitude_ * static_cast<float>(std::sin(phase_));
            phase_ += step;
            if (phase_ >= 2.0 * std::numbers::pi) {
                phase_ -= 2.0 * std::numbers::pi;
            }
        }
        for (uint32_t c = 1; c < channelCount; ++c) {
            std::memcpy(channels[c], channels[0], frames * sizeof(float));
        }
    }

private:
    double frequency_;
    float amplitude_;
    double phase_ = 0.0;
};

class NoiseSource final : public InputSource {
public:
    NoiseSource(float amplitude, uint64_t seed) : amplitude_(amplitude), state_(seed ? seed : 0x9E3779B97F4A7C15ull) {}

    void render(float* const* channels, uint32_t channelCount, uint32_t frames, double) noexcept override {
        for (uint32_t c = 0; c < channelCount; ++c) {
            for (uint32_t i = 0; i < frames; ++i) {
                channels[c][i] = amplitude_ * next();
            }
        }
    }

private:
    // xorshift64*: cheap and reproducible.
    float next() {
        state_ ^= state_ >> 12;
        state_ ^= state_ << 25;
        state_ ^= state_ >> 27;
        const uint64_t value = state_ * 0x2545F4914F6CDD1Dull;
        return static_cast<float>(static_cast<double>(value >> 11) / 9007199254740992.0 * 2.0 - 1.0);
    }

    float amplitude_;
    uint64_t state_;
};

// Plays prepared samples. With a recorded rate it keeps that rate whatever the device runs at,
// stepping through the samples by the ratio (linear interpolation); without one, one sample a
// frame.
class BufferSource final : public InputSource {
public:
    BufferSource(std::vector<std::vector<float>> samples, bool loop, double recordedRate)
        : samples_(std::move(samples)), loop_(loop), recordedRate_(recordedRate) {
        for (const auto& channel : samples_) {
            length_ = std::max(length_, channel.size());
        }
        for (auto& channel : samples_) {
            channel.resize(length_, 0.0f);
        }
    }

    void render(float* const* channels, uint32_t channelCount, uint32_t frames, double sampleRate) noexcept override {
        const double step = recordedRate_ > 0.0 && sampleRate > 0.0 ? recordedRate_ / sampleRate : 1.0;
        for (uint32_t i = 0; i < frames; ++i) {
            const bool playing = position_ < length_;
            const size_t next = position_ + 1 < length_ ? position_ + 1 : (loop_ ? 0 : length_);
            for (uint32_t c = 0; c < channelCount; ++c) {
                if (!playing) {
                    channels[c][i] = 0.0f;
                    continue;
                }
                const auto& channel = samples_[samples_.size() == 1 ? 0 : c % samples_.size()];
                const float here = channel[position_];
                const float after = next < length_ ? channel[next] : 0.0f;
                // On a sample exactly, play it as it is: a zero weight on a neighbouring NaN or
                // infinity would still spread it here.
                channels[c][i] = fraction_ == 0.0 ? here : here + static_cast<float>(fraction_) * (after - here);
            }
            if (!playing) {
                continue;
            }
            fraction_ += step;
            while (fraction_ >= 1.0 && position_ < length_) {
                fraction_ -= 1.0;
                ++position_;
                if (position_ == length_ && loop_) {
                    position_ = 0;
                }
            }
        }
    }

private:
    std::vector<std::vector<float>> samples_;
    bool loop_;
    double recordedRate_;
    size_t length_ = 0;
    size_t position_ = 0;
    double fraction_ = 0.0;
};

}  // namespace

std::shared_ptr<InputSource> makeSilenceSource() { return std::make_shared<SilenceSource>(); }

std::shared_ptr<InputSource> makeToneSource(double frequency, float amplitude) {
    return std::make_shared<ToneSource>(frequency, amplitude);
}

std::shared_ptr<InputSource> makeNoiseSource(float amplitude, uint64_t seed) {
    return std::make_shared<NoiseSource>(amplitude, seed);
}

std::shared_ptr<InputSource> makeBufferSource(std::vector<std::vector<float>> samples, bool loop) {
    return std::make_shared<BufferSource>(std::move(samples), loop, 0.0);
}

std::shared_ptr<InputSource> makeWavFileSource(const std::string& path, bool loop) {
    SF_INFO info{};
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
    if (file == nullptr) {
        throw std::runtime_error("cannot open " + path + ": " + sf_strerror(nullptr));
    }
    std::vector<float> interleaved(static_cast<size_t>(info.frames) * static_cast<size_t>(info.channels));
    const sf_count_t read = sf_readf_float(file, interleaved.data(), info.frames);
    sf_close(file);
    std::vector<std::vector<float>> channels(static_cast<size_t>(info.channels),
                                             std::vector<float>(static_cast<size_t>(read)));
    for (sf_count_t i = 0; i < read; ++i) {
        for (int c = 0; c < info.channels; ++c) {
            channels[static_cast<size_t>(c)][static_cast<size_t>(i)] =
                interleaved[static_cast<size_t>(i) * static_cast<size_t>(info.channels) + static_cast<size_t>(c)];
        }
    }
    return std::make_shared<BufferSource>(std::move(channels), loop, static_cast<double>(info.samplerate));
}

}  // namespace wexlo::hal
