#pragma once

namespace wexlo {

// What ran when a driver operation began, so a canceled operation restores exactly that.
struct DriverMaintenanceSnapshot {
    bool sendWasRunning = false;
    bool recvWasRunning = false;
    bool sendWasRecovering = false;
    bool recvWasRecovering = false;
    bool sendFollowMonitorWasArmed = false;
    bool recvFollowMonitorWasArmed = false;
    bool defaultOutputGuardWasRunning = false;

    bool operator==(const DriverMaintenanceSnapshot&) const = default;
};

}  // namespace wexlo
