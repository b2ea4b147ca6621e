#pragma once

#include <cstdint>

namespace wexlo {

// Keeps samples no real signal contains out of engine state and off devices: a NaN or an
// infinity becomes silence, a finite sample beyond ±bound is clamped to it. Anything within the
// bound passes bit for bit. One faulty sample fed to a recurrent engine would otherwise poison
// its state, and every later frame, for good.
class SampleGuard {
public:
    // +24 dBFS: far above any real signal, far below what overflows an engine's arithmetic.
    static constexpr float bound = 16.0f;

    // Repairs `count` samples in place and returns how many it changed. Realtime-safe: no
    // allocation, no branch per sample, vectorised.
    static int64_t apply(float* samples, int64_t count) noexcept;
};

}  // namespace wexlo
