#pragma once

#include <array>
#include <string_view>

#include "NCCore/Devices/VirtualAppIO.h"
#include "NCCore/Devices/VirtualMic.h"
#include "NCCore/Devices/VirtualSpeaker.h"

namespace wexlo {

// A device is virtual exactly when its UID is one of these; names are never compared.
struct WexloVirtualDevices {
    static constexpr std::array<std::string_view, 3> uids = {VirtualMic::preferredUID, VirtualSpeaker::preferredUID,
                                                             VirtualAppIO::preferredUID};

    static constexpr bool contains(std::string_view uid) {
        for (std::string_view candidate : uids) {
            if (candidate == uid) {
                return true;
            }
        }
        return false;
    }
};

}  // namespace wexlo
