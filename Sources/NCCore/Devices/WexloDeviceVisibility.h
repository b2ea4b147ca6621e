#pragma once

#include <chrono>
#include <string_view>

namespace wexlo {

// The driver's switch that shows or hides Wexlo Mic and Wexlo Speaker.
struct WexloDeviceVisibility {
    static constexpr std::string_view driverBundleID = "jp.orvane7.wexlo.driver";

    // How far a change has come: the two devices have appeared or gone (`reached`), and for
    // showing, other applications' streams are back on them or the audio system gave up (`complete`).
    enum class Progress { pending, reached, complete };

    // The limits a change is given: for the devices to appear or go, then for streams to return.
    static constexpr std::chrono::milliseconds devicesLimit{3000};
    static constexpr std::chrono::milliseconds streamsLimit{3000};

    // Asks for the change and returns at once. Throws DeviceError: osStatus when the plug-in
    // cannot be asked or refuses, notFound when the driver is not loaded.
    static void request(bool visible);
    static Progress progress(bool visible) noexcept;

    // The request and its wait in one, for threads that may block (never the main thread).
    // Throws as `request`, and osStatus when the devices do not appear or go within the limit.
    static void setVisible(bool visible);
};

}  // namespace wexlo
