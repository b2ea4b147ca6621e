#pragma once

#include <cstdint>

#include "NCCore/Realtime/PrimingTarget.h"

namespace wexlo::PipelineDefaults {

// What a route's pipeline is built with unless told otherwise: the most 480-sample frames the
// render loop primes with, and the samples each ring holds (one second at 48 kHz).
inline constexpr int64_t primingFrames = PrimingTarget::kDefaultCeiling;
inline constexpr int64_t ringCapacity = 48000;

}  // namespace wexlo::PipelineDefaults
