#pragma once

#include <string_view>

namespace wexlo {

// The driver's switch that shows or hides Wexlo Mic and Wexlo Speaker.
struct WexloDeviceVisibility {
    static constexpr std::string_view driverBundleID = "jp.orvane7.wexlo.driver";

    // Throws DeviceError: osStatus when the plug-in cannot be asked or refuses, notFound when
    // the driver is not loaded.
    static void setVisible(bool visible);
};

}  // namespace wexlo
