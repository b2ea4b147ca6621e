/*
 * Sample-buffer arithmetic on raw float pointers, with each buffer's length given by the caller.
 * Except for the mean, the routines reject a negative count before touching memory and do nothing
 * for zero. Results are not clamped, so sums and gains may leave the nominal range.
 */
#include "NCCore/Audio/AudioMath.h"

#include <cstring>

#include "AudioHAL/Precondition.h"

// Plain element-wise loops the compiler vectorises; in-place use (source == destination) is fine.
namespace wexlo::AudioMath {

namespace {
void requireCount(int64_t count) { WEXLO_PRECONDITION(count >= 0, "AudioMath sample count must not be negative"); }
}  // namespace

void downmixInterleaved(const float* source, int64_t channels, int64_t frames, float* destination) {
    WEXLO_PRECONDITION(channels >= 1, "downmixInterleaved needs at least one channel");
    requireCount(frames);
    if (channels == 1) {
        // The mono case is a plain copy; memmove also allows partly overlapping buffers.
        if (frames > 0) std::memmove(destination, source, static_cast<size_t>(frames) * sizeof(float));
        return;
    }
    if (channels == 2) {
        for (int64_t i = 0; i < frames; ++i) {
            // In place, the write at i never overtakes the reads at 2i and 2i + 1. The pair 0.5,
            // -0.25 gives 0.125.
            destination[i] = (source[2 * i] + source[2 * i + 1]) * 0.5f;
        }
        return;
    }
    const float reciprocal = 1.0f / static_cast<float>(channels);
    // With 4 channels, frame 2 starts at sample 8 and its sum is multiplied by 0.25.
    for (int64_t i = 0; i < frames; ++i) {
        const float* frame = source + i * channels;
        float sum = frame[0];
        for (int64_t c = 1; c < channels; ++c) sum += frame[c];
        destination[i] = sum * reciprocal;
    }
}

void accumulate(const float* source, int64_t frames, float* destination) {
    requireCount(frames);
    for (int64_t i = 0; i < frames; ++i) destination[i] += source[i];
}

void zero(float* buffer, int64_t count) {
    requireCount(count);
    if (count > 0) std::memset(buffer, 0, static_cast<size_t>(count) * sizeof(float));
}

void applyGain(float* buffer, float gain, int64_t count) {
    requireCount(count);
    for (int64_t i = 0; i < count; ++i) buffer[i] *= gain;
}

void scaleToRNNoise(const float* source, float* destination, int64_t count) {
    requireCount(count);
    // 0.5 becomes 16384.
    for (int64_t i = 0; i < count; ++i) destination[i] = source[i] * rnnoiseScale;
}

void scaleFromRNNoise(const float* source, float* destination, int64_t count) {
    requireCount(count);
    constexpr float inverse = 1.0f / rnnoiseScale;  // 2^-15, exact
    for (int64_t i = 0; i < count; ++i) destination[i] = source[i] * inverse;
}

float meanEnergy(const float* buffer, int64_t count) {
    // Unlike the other routines this accepts a negative count, and returning early avoids dividing
    // by zero.
    if (count <= 0) return 0.0f;
    float sum = 0.0f;
    for (int64_t i = 0; i < count; ++i) sum += buffer[i] * buffer[i];
    // The samples 0.5 and -0.5 give 0.25.
    return sum / static_cast<float>(count);
}

}  // namespace wexlo::AudioMath
