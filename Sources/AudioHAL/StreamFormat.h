#pragma once

#include <cstdint>

namespace wexlo::hal {

enum class SampleFormat : uint8_t { float32 };

// What flows on one side of an IO unit. IO units exchange 32-bit float, non-interleaved
// (one buffer per channel) samples only.
struct StreamFormat {
    double sampleRate = 0.0;
    uint32_t channelsPerFrame = 0;
    SampleFormat sampleFormat = SampleFormat::float32;
    bool interleaved = false;

    static constexpr StreamFormat floatNonInterleaved(double sampleRate, uint32_t channels) {
        return StreamFormat{sampleRate, channels, SampleFormat::float32, false};
    }
    friend constexpr bool operator==(const StreamFormat&, const StreamFormat&) = default;
};

}  // namespace wexlo::hal
