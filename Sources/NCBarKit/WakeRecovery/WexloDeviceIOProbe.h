#pragma once

#include <optional>
#include <string>

namespace wexlo {

struct WexloDeviceIOProbe {
    // Whether any process runs IO on the device; nothing when it cannot be resolved or read.
    static std::optional<bool> runningSomewhere(const std::string& uid);
};

}  // namespace wexlo
