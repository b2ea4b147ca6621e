#pragma once

#include <cstdint>

#include "AudioHAL/AudioBufferList.h"
#include "AudioHAL/Status.h"

namespace wexlo::hal {

using RenderActionFlags = uint32_t;
// Set by a render callback when it produced only silence.
inline constexpr RenderActionFlags kRenderActionOutputIsSilence = 1u << 4;

struct TimeStamp {
    double sampleTime = 0.0;  // frames since the device started, in its own clock
    uint64_t hostTime = 0;    // steady-clock nanoseconds of this cycle
};

// Runs on the device's IO thread. Input callbacks get `data` null and pull the captured channels
// with `IOUnit::render`; render callbacks fill the buffers of `data` (one per client channel).
// Must not allocate, lock, log, throw or block.
using RenderCallback = Status (*)(void* refCon, RenderActionFlags* flags, const TimeStamp* time, uint32_t bus,
                                  uint32_t frames, AudioBufferList* data);

struct RenderCallbackStruct {
    RenderCallback proc = nullptr;
    void* refCon = nullptr;
};

}  // namespace wexlo::hal
