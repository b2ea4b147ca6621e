#pragma once

#include <string_view>

namespace wexlo {

// The driver's public output: meeting applications play into it.
struct VirtualSpeaker {
    static constexpr std::string_view preferredName = "Wexlo Speaker";
    static constexpr std::string_view preferredUID = "WexloSpeaker_UID";
};

}  // namespace wexlo
