#pragma once

#include <string>

namespace wexlo {

// Everything the management menu shows, read fresh each time it opens.
struct RightClickMenuState {
    std::string versionText;
    bool driverInstalled = false;
    bool driverNeedsReinstall = false;
    bool driverBusy = false;
    bool driverBundled = false;
    bool launchAtLoginAvailable = false;
    bool launchAtLoginEnabled = false;
    bool launchAtLoginNeedsApproval = false;
    bool autoRecoveryEnabled = false;
    bool canCheckForUpdates = false;
    bool updaterAvailable = false;
    bool receivesBetaUpdates = false;
};

}  // namespace wexlo
