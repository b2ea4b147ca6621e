/*
 * Writes trace lines to standard error when an environment variable switches them on. The switch
 * is evaluated at the first call and then kept, so later changes to the environment have no
 * effect.
 */
#include "NCBarKit/Logging/RightClickDebug.h"

#include <cstdlib>
#include <string>
#include <unistd.h>

namespace wexlo {

bool RightClickDebug::enabledIn(const std::map<std::string, std::string>& environment) {
    const auto it = environment.find("WEXLO_DEBUG_RIGHTCLICK");
    return it != environment.end() && it->second == "1";
}

bool RightClickDebug::enabled() {
    static const bool on = [] {
        const char* value = std::getenv("WEXLO_DEBUG_RIGHTCLICK");
        // Goes through enabledIn() so that the rule exists once: "1" enables, while "true" or "01"
        // does not.
        return value != nullptr && enabledIn({{"WEXLO_DEBUG_RIGHTCLICK", value}});
    }();
    return on;
}

void RightClickDebug::line(std::string_view message) {
    if (!enabled()) return;
    std::string text = "[rightclick] ";
    text.append(message);
    text.push_back('\n');
    // One write per line so lines of concurrent writers never interleave.
    [[maybe_unused]] const ssize_t written = ::write(STDERR_FILENO, text.data(), text.size());
}

}  // namespace wexlo
