#pragma once

#include <string_view>

#include "AudioHAL/WexloDriverDevices.h"

namespace wexlo {

// The driver's hidden duplex device: the send route plays into its output; its input carries
// what was played into Wexlo Speaker.
struct VirtualAppIO {
    static constexpr std::string_view preferredName = hal::WexloDriverDevices::appIOName;
    static constexpr std::string_view preferredUID = hal::WexloDriverDevices::appIOUID;

    // False means the driver is absent or too old to offer App IO.
    static bool isResolvable();
};

}  // namespace wexlo
