#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <QObject>
#include <QPoint>
#include <QSystemTrayIcon>

#include "NCBarKit/StatusItem/RightClickMenuActions.h"
#include "NCBarKit/StatusItem/RightClickMenuState.h"

class QMenu;

namespace wexlo {

class DefaultOutputGuard;
class DiagnosticsPresentation;
class DriverController;
class LaunchAtLoginController;
class PopoverWindow;
class RecvController;
class SendController;
class SettingsStore;
class SpeakerIOMonitor;
class UpdaterController;
class WakeRecoveryController;

// The tray icon with its popup and management menu. A left or middle click toggles the popup, a
// right click opens the menu (built at start and updated whenever what it shows changes). Without a tray the popup is
// the application's normal window. Counts every visibility change of popup and menu for the measurement. Main thread
// only.
class StatusItemController : public QObject {
    Q_OBJECT

public:
    using Clock = std::chrono::steady_clock;

    struct Collaborators {
        SendController& send;
        RecvController& recv;
        DriverController& driver;
        UpdaterController& updater;
        LaunchAtLoginController& launchAtLogin;
        DefaultOutputGuard& defaultOutputGuard;
        SpeakerIOMonitor& speakerIO;
        WakeRecoveryController& wakeRecovery;
        SettingsStore& defaults;
        std::string versionText;
        std::function<void()> requestTerminate;
        std::function<Clock::time_point()> now = [] { return Clock::now(); };
    };

    enum class Presence { trayIcon, normalWindow };

    static constexpr std::chrono::milliseconds kReopenGuard{250};
    static constexpr const char* kBetaUpdatesKey = "updates.receiveBetaUpdates";

    StatusItemController(Collaborators collaborators, Presence presence, QObject* parent = nullptr);
    ~StatusItemController() override;

    // Left click on the icon.
    void statusButtonClicked();
    void togglePopover();
    // Shows the popup if needed and brings it to the front.
    void showPopover();
    // Closes the popup, refreshes the sources and refills the menu.
    QMenu& prepareRightClickMenu();
    RightClickMenuState menuState() const;

    bool popoverShown() const;
    bool menuTracking() const { return trackingRightClickMenu_; }
    uint64_t visibilityRevision() const { return visibilityRevision_; }
    std::optional<Clock::time_point> popoverLastClosedAt() const { return popoverLastClosedAt_; }

    DiagnosticsPresentation& diagnosticsPresentation() { return *diagnosticsPresentation_; }
    PopoverWindow& popover() { return *popover_; }
    QMenu& menu() { return *menu_; }
    // The same items, popped up here when a tray host asks the item to show its menu.
    QMenu& contextMenu() { return *contextMenu_; }
    QSystemTrayIcon* trayIcon() { return statusItem_.get(); }
    const RightClickMenuActions& menuActions() const { return menuActions_; }

signals:
    void popoverShownChanged(bool shown);

private:
    void popoverWillShow();
    void popoverDidShow();
    void popoverDidClose();
    void closePopoverProgrammatically();
    void rebuildMenus();
    bool menuOnScreenHere() const;
    void menuGoneUnseen();
    void showContextMenu();
    // Below the icon (above it at the bottom of the screen), never over it.
    void showMenuBesideIcon();
    void menuWillOpen();
    void menuDidClose();

    Collaborators c_;
    const Presence presence_;
    std::unique_ptr<QSystemTrayIcon> statusItem_;
    std::unique_ptr<PopoverWindow> popover_;
    DiagnosticsPresentation* diagnosticsPresentation_;
    std::unique_ptr<QMenu> menu_;
    std::unique_ptr<QMenu> contextMenu_;
    RightClickMenuActions menuActions_;
    uint64_t visibilityRevision_ = 0;
    std::optional<Clock::time_point> popoverLastClosedAt_;
    bool isProgrammaticPopoverClose_ = false;
    bool trackingRightClickMenu_ = false;
    bool popoverOnScreen_ = false;
    // Where the host said the click that is being handled was, if it did.
    std::optional<QPoint> clickPoint_;
};

}  // namespace wexlo
