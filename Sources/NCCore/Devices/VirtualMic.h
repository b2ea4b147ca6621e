#pragma once

#include <string_view>

namespace wexlo {

// The driver's public input: it records what the send route plays into App IO's output.
struct VirtualMic {
    static constexpr std::string_view preferredName = "Wexlo Mic";
    static constexpr std::string_view preferredUID = "WexloMic_UID";
};

}  // namespace wexlo
