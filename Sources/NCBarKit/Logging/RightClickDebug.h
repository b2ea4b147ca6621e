#pragma once

#include <map>
#include <string>
#include <string_view>

namespace wexlo {

// The status item's trace on standard error: enabled exactly when WEXLO_DEBUG_RIGHTCLICK is "1".
struct RightClickDebug {
    static bool enabledIn(const std::map<std::string, std::string>& environment);
    // Read once from the process environment.
    static bool enabled();
    // "[rightclick] {message}\n" on standard error when enabled.
    static void line(std::string_view message);
};

}  // namespace wexlo
