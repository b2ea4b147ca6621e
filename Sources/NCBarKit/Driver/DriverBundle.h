#pragma once

#include <functional>
#include <optional>
#include <string>

namespace wexlo {

// What the active audio backend calls its driver: the bundle the application carries, where the
// server loads it from, and how the server is restarted (as the user) so that it re-reads it.
struct DriverBundle {
    std::string bundleName;
    std::string installPath;
    std::string stagingPath;
    // Returns an error message when the restart failed.
    std::function<std::optional<std::string>()> restartServer;
};

}  // namespace wexlo
