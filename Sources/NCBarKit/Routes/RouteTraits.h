#pragma once

#include <exception>
#include <string>

#include "NCBarKit/Logging/LogCategory.h"
#include "NCBarKit/Routes/RouteSelectionConstants.h"

namespace wexlo {

// What makes the send route and the receive route different: one controller design, these
// constants. Everything else is shared.
struct RouteTraits {
    const RouteSelectionConstants& selection;
    // Whether a pipeline construction error means the hidden App IO device is missing.
    bool (*isVirtualDeviceMissing)(const std::exception&) = nullptr;
    LogCategory logCategory;
    std::string suppressKey;
    std::string noDeviceText;
    std::string noDeviceReason;
    std::string virtualDefaultText;
    std::string unreadableDefaultText;
    bool publishesLatency = false;

    static const RouteTraits& send();
    static const RouteTraits& recv();
};

}  // namespace wexlo
