#pragma once

#include <string_view>

namespace wexlo {

// The driver's hidden duplex device: the send route plays into its output; its input carries
// what was played into Wexlo Speaker.
struct VirtualAppIO {
    static constexpr std::string_view preferredName = "Wexlo App IO";
    static constexpr std::string_view preferredUID = "WexloAppIO_UID";

    // False means the driver is absent or too old to offer App IO.
    static bool isResolvable();
};

}  // namespace wexlo
