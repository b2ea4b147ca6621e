#pragma once

namespace wexlo {

// A privileged driver operation is under way (or the devices are still coming back after it),
// whether each route followed the system default when it began, and whether it was paused for it
// (it ran or recovered).
struct DriverMaintenanceWindow {
    bool isActive = false;
    bool sendFollowMonitorWasArmed = false;
    bool recvFollowMonitorWasArmed = false;
    bool sendWasPaused = false;
    bool recvWasPaused = false;

    bool operator==(const DriverMaintenanceWindow&) const = default;
};

}  // namespace wexlo
