#pragma once

#include <map>
#include <memory>
#include <stdexcept>
#include <string>

#include "AudioHAL/Backend.h"

namespace wexlo {

// The audio system the application talks to, chosen once at start from the environment:
// WEXLO_AUDIO_BACKEND=simulated runs the in-process simulated system (with the scene file
// WEXLO_SIMULATED_SCENE when given); otherwise the real one.
struct AudioBackendChoice {
    std::shared_ptr<hal::Backend> backend;
    std::string description;  // for the start-up line

    // Throws std::runtime_error with a complete sentence when nothing can run.
    static AudioBackendChoice fromEnvironment(const std::map<std::string, std::string>& environment);
};

}  // namespace wexlo
