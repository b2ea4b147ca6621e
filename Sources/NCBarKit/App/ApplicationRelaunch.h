#pragma once

#include <filesystem>
#include <optional>

namespace wexlo::ApplicationRelaunch {

// Main thread: ends the event loop the usual way (both routes torn down), after which the
// program starts `executable` in its own place, as the same user.
void request(std::filesystem::path executable);
std::optional<std::filesystem::path> requested();

}  // namespace wexlo::ApplicationRelaunch
