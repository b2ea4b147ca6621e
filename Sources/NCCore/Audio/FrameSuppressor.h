#pragma once

#include <cstdint>
#include <string>

#include "NCCore/Audio/SpeechDecision.h"

namespace wexlo {

// A noise-suppression engine working on 480-sample mono frames at 48 kHz, in place.
class FrameSuppressor {
public:
    virtual ~FrameSuppressor() = default;
    virtual std::string name() const = 0;
    // Delay in 48 kHz samples between the engine's input and its output.
    virtual int64_t latencySamples() const = 0;
    virtual void process(float* samples, int64_t frameCount) = 0;
    // The engine's speech/noise verdict on its latest frame, where it has one.
    virtual SpeechDecision speechDecision() const { return {}; }
};

}  // namespace wexlo
