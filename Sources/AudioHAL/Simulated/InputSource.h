#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace wexlo::hal {

// Feeds a simulated input device. `render` runs on the device's IO thread: it must not
// allocate, lock or block. Everything it needs is prepared at construction.
class InputSource {
public:
    virtual ~InputSource() = default;
    // Fills `channelCount` buffers of `frames` samples at `sampleRate`.
    virtual void render(float* const* channels, uint32_t channelCount, uint32_t frames, double sampleRate) noexcept = 0;
};

std::shared_ptr<InputSource> makeSilenceSource();
// A sine on every channel; the phase carries over between cycles and rate changes.
std::shared_ptr<InputSource> makeToneSource(double frequency, float amplitude);
// Uniform white noise in [-amplitude, amplitude], reproducible from `seed`.
std::shared_ptr<InputSource> makeNoiseSource(float amplitude, uint64_t seed);
// Plays `samples` (one vector per channel; a single vector goes to every channel), optionally
// looping, silence after the end. The samples play at whatever rate the device runs.
std::shared_ptr<InputSource> makeBufferSource(std::vector<std::vector<float>> samples, bool loop);
// Reads the whole file up front (throws std::runtime_error when it cannot) and plays it like a
// buffer, but at the file's own rate: a 22.05 kHz recording keeps its pitch and length on a
// 48 kHz device (linear interpolation between samples).
std::shared_ptr<InputSource> makeWavFileSource(const std::string& path, bool loop);

}  // namespace wexlo::hal
