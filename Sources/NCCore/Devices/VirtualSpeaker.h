#pragma once

#include <string_view>

#include "AudioHAL/WexloDriverDevices.h"

namespace wexlo {

// The driver's public output: meeting applications play into it.
struct VirtualSpeaker {
    static constexpr std::string_view preferredName = hal::WexloDriverDevices::speakerName;
    static constexpr std::string_view preferredUID = hal::WexloDriverDevices::speakerUID;
};

}  // namespace wexlo
