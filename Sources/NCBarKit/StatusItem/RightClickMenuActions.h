#pragma once

#include <functional>

namespace wexlo {

// What the management menu's items do when chosen.
struct RightClickMenuActions {
    std::function<void()> installDriverAction;
    std::function<void()> uninstallDriverAction;
    std::function<void()> toggleLaunchAtLoginAction;
    std::function<void()> toggleAutoRecoveryAction;
    std::function<void()> checkForUpdatesAction;
    std::function<void()> toggleBetaUpdatesAction;
    std::function<void()> quitAction;
};

}  // namespace wexlo
