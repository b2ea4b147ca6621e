#pragma once

#include <exception>
#include <string>
#include <vector>

#include "NCBarKit/Interim/Interim.h"
#include "NCCore/Devices/AudioDeviceInfo.h"

namespace wexlo {

// What makes the send route and the receive route different: one controller design, these
// constants. Everything else is shared.
struct RouteTraits {
    // Input devices for send, output devices for receive, without the virtual devices.
    std::vector<AudioDeviceInfo> (*deviceFilter)(const std::vector<AudioDeviceInfo>&) = nullptr;
    // Whether a pipeline construction error means the hidden App IO device is missing.
    bool (*isVirtualDeviceMissing)(const std::exception&) = nullptr;

    std::string suppressKey;
    std::string uidKey;
    std::string historyKey;
    std::string policyKey;
    std::string fallbackDeviceName;
    std::string unreadablePolicyNotice;
    std::string noDeviceText;
    std::string noDeviceReason;
    std::string virtualDefaultText;
    std::string unreadableDefaultText;
    bool publishesLatency = false;

    static const RouteTraits& send();
    static const RouteTraits& recv();
};

}  // namespace wexlo
