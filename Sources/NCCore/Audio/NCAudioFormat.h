#pragma once

#include <cstdint>

namespace wexlo {

// The one format inside every pipeline: mono 32-bit float, nominal full scale +-1.0.
namespace NCAudioFormat {
inline constexpr double sampleRate = 48000.0;
// Samples per engine frame: 10 ms at 48 kHz.
inline constexpr int64_t frameSize = 480;
}  // namespace NCAudioFormat

}  // namespace wexlo
