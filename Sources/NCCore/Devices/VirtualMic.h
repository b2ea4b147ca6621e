#pragma once

#include <string_view>

#include "AudioHAL/WexloDriverDevices.h"

namespace wexlo {

// The driver's public input: it records what the send route plays into App IO's output.
struct VirtualMic {
    static constexpr std::string_view preferredName = hal::WexloDriverDevices::micName;
    static constexpr std::string_view preferredUID = hal::WexloDriverDevices::micUID;
};

}  // namespace wexlo
