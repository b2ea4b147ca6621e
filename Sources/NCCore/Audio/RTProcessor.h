#pragma once

#include <cstdint>
#include <limits>

#include "AudioHAL/Precondition.h"

namespace wexlo {

// Plain function pointer plus state: the render thread calls an engine without dynamic
// dispatch or reference counting.
struct RTProcessor {
    using ProcessFunction = void (*)(void* state, float* samples, int32_t frameCount);

    void* state = nullptr;
    ProcessFunction processFunction = nullptr;

    void process(float* samples, int64_t frameCount) const {
        WEXLO_PRECONDITION(
            frameCount >= std::numeric_limits<int32_t>::min() && frameCount <= std::numeric_limits<int32_t>::max(),
            "RTProcessor frame count does not fit in 32 bits");
        processFunction(state, samples, static_cast<int32_t>(frameCount));
    }
};

}  // namespace wexlo
