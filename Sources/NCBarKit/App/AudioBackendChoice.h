#pragma once

#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "AudioHAL/Backend.h"
#include "AudioHAL/Simulated/SimulatedMeetingApp.h"
#include "NCBarKit/Driver/DriverBundle.h"

namespace wexlo {

// The audio system the application talks to, chosen once at start from the environment:
// WEXLO_AUDIO_BACKEND=simulated runs the in-process simulated system (with the scene file
// WEXLO_SIMULATED_SCENE when given); unset or "pipewire" the user's PipeWire server.
struct AudioBackendChoice {
    std::shared_ptr<hal::Backend> backend;
    std::string description;  // for the start-up line
    // Set when the backend runs without its server for now (it joins the server once it appears).
    std::optional<std::string> unavailable;
    // What the driver controller installs and restarts on this backend.
    DriverBundle driverBundle;
    // The simulated scene's meeting applications, running for as long as the choice is kept.
    std::vector<std::unique_ptr<hal::SimulatedMeetingApp>> meetingApps;

    // Throws std::runtime_error with a complete sentence when nothing can run.
    static AudioBackendChoice fromEnvironment(const std::map<std::string, std::string>& environment);

    // The driver of `backend`: the simulated server's plug-in folder comes from
    // WEXLO_SIMULATED_PLUGIN_DIR, else a folder in the runtime directory; PipeWire's fragment is
    // carried in `resourceDirectory` (<prefix>/share/wexlo).
    static DriverBundle driverBundleFor(const std::shared_ptr<hal::Backend>& backend,
                                        const std::map<std::string, std::string>& environment,
                                        const std::optional<std::string>& resourceDirectory);
};

}  // namespace wexlo
