#pragma once

namespace wexlo {

// A privileged driver operation is under way (or the devices are still coming back after it),
// and whether each route followed the system default when it began.
struct DriverMaintenanceWindow {
    bool isActive = false;
    bool sendFollowMonitorWasArmed = false;
    bool recvFollowMonitorWasArmed = false;

    bool operator==(const DriverMaintenanceWindow&) const = default;
};

}  // namespace wexlo
