#pragma once

#include <string_view>
#include <vector>

#include "NCCore/Devices/AudioDeviceInfo.h"

namespace wexlo {

// What tells the send route's device choice from the receive route's: everything else about
// choosing, storing and resolving a device is shared.
struct RouteSelectionConstants {
    std::vector<AudioDeviceInfo> (*deviceFilter)(const std::vector<AudioDeviceInfo>&);
    std::string_view uidKey;
    std::string_view historyKey;
    std::string_view policyKey;
    std::string_view fallbackDeviceName;
    std::string_view unreadablePolicyNotice;

    static const RouteSelectionConstants& send();
    static const RouteSelectionConstants& recv();
};

}  // namespace wexlo
