#pragma once

#include <memory>
#include <string>

#include "AudioHAL/Simulated/SimulatedAudioSystem.h"
#include "NCBarKit/Driver/DriverBundle.h"

namespace wexlo {

// The simulated server's driver: a "Wexlo.driver" folder in `plugInFolder`, which the server
// looks for when it restarts.
DriverBundle simulatedDriverBundle(const std::shared_ptr<hal::SimulatedAudioSystem>& system,
                                   const std::string& plugInFolder);

}  // namespace wexlo
