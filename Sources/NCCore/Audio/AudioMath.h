#pragma once

#include <cstdint>

namespace wexlo::AudioMath {

// Factor between the canonical +-1.0 range and the 16-bit range RNNoise works in.
inline constexpr float rnnoiseScale = 32768.0f;

// Mixes interleaved frames to mono: the channel sum times 1/channels (channels >= 1).
void downmixInterleaved(const float* source, int64_t channels, int64_t frames, float* destination);
void accumulate(const float* source, int64_t frames, float* destination);
void zero(float* buffer, int64_t count);
void applyGain(float* buffer, float gain, int64_t count);
void scaleToRNNoise(const float* source, float* destination, int64_t count);
void scaleFromRNNoise(const float* source, float* destination, int64_t count);
// Sum of squares divided by count; 0 for an empty (count <= 0) buffer.
float meanEnergy(const float* buffer, int64_t count);

}  // namespace wexlo::AudioMath
