#pragma once

#include <atomic>

namespace wexlo {

// Where an engine leaves its verdict on the frame it processed last, so that a level meter can
// tell pauses from speech without asking the engine anything. `value` is written by the thread
// that runs the engine, right inside `process`; a frame counts as noise only when the value is
// below `noiseBelow`. A verdict may describe an input frame some frames older than the one just
// processed (`lagFrames`), when the engine looks ahead. An engine without a verdict gives a
// null `value`.
struct SpeechDecision {
    const std::atomic<float>* value = nullptr;
    float noiseBelow = 0.0f;
    int lagFrames = 0;
};

}  // namespace wexlo
