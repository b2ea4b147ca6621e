#include "NCBarKit/StatusItem/StatusItemController.h"

#include <QCursor>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QGuiApplication>
#include <QIcon>
#include <QMenu>
#include <QScreen>
#include <QTimer>

#include "NCBarKit/Diagnostics/DiagnosticsPresentation.h"
#include "NCBarKit/Driver/DriverController.h"
#include "NCBarKit/LoginItem/LaunchAtLoginController.h"
#include "NCBarKit/OutputGuard/DefaultOutputGuard.h"
#include "NCBarKit/Routes/RecvController.h"
#include "NCBarKit/Routes/SendController.h"
#include "NCBarKit/Settings/SettingsStore.h"
#include "NCBarKit/SpeakerIO/SpeakerIOMonitor.h"
#include "NCBarKit/Logging/RightClickDebug.h"
#include "NCBarKit/StatusItem/RightClickMenuBuilder.h"
#include "NCBarKit/StatusItem/TrayClickPoint.h"
#include "NCBarKit/StatusItem/TrayIcon.h"
#include "NCBarKit/Updater/UpdaterController.h"
#include "NCBarKit/Views/PopoverWindow.h"
#include "NCBarKit/WakeRecovery/WakeRecoveryController.h"

namespace wexlo {

namespace {

const char* boolText(bool value) { return value ? "true" : "false"; }

// A tray host of the StatusNotifier kind draws the menu itself; only an X11 tray without one
// (XEmbed) leaves the menu's place to us, and Qt would open it at the pointer, over the icon.
bool menuPlacedByUs() {
    if (QGuiApplication::platformName() != QLatin1String("xcb")) return false;
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected() || bus.interface() == nullptr) return true;
    return !bus.interface()->isServiceRegistered(QStringLiteral("org.kde.StatusNotifierWatcher")).value();
}

}  // namespace

StatusItemController::StatusItemController(Collaborators collaborators, Presence presence, QObject* parent)
    : QObject(parent), c_(std::move(collaborators)), presence_(presence) {
    diagnosticsPresentation_ =
        new DiagnosticsPresentation([this] { return !c_.driver.isBundled() || c_.driver.isInstalled(); },
                                    [this](bool active) {
                                        // Each controller that turns publication on polls once at once.
                                        c_.send.setStatsPublicationEnabled(active);
                                        c_.recv.setStatsPublicationEnabled(active);
                                    },
                                    this);

    popover_ = std::make_unique<PopoverWindow>(
        PopoverWindow::Content{c_.send, c_.recv, c_.driver, c_.defaultOutputGuard, c_.speakerIO, c_.wakeRecovery,
                               *diagnosticsPresentation_},
        presence == Presence::trayIcon ? PopoverWindow::Kind::popup : PopoverWindow::Kind::normalWindow);
    connect(popover_.get(), &QWindow::visibleChanged, this, [this](bool visible) {
        if (!visible && popoverOnScreen_) popoverDidClose();
    });
    connect(popover_.get(), &PopoverWindow::firstFrameShown, this, [this] { popoverDidShow(); });
    connect(popover_.get(), &PopoverWindow::deactivated, this, [this] { popover_->hide(); });
    // Escape: closed from here, so the next click on the icon opens it again at once.
    connect(popover_.get(), &PopoverWindow::closeRequested, this, [this] { closePopoverProgrammatically(); });

    menu_ = std::make_unique<QMenu>();
    contextMenu_ = std::make_unique<QMenu>();
    // Every choice ends the showing it came from, and what it changed shows at once.
    const auto chosen = [this](std::function<void()> action) {
        return [this, action = std::move(action)] {
            menuGoneUnseen();
            action();
            rebuildMenus();
        };
    };
    menuActions_ = RightClickMenuActions{
        chosen([this] { c_.driver.install(); }),
        chosen([this] { c_.driver.uninstall(); }),
        chosen([this] { c_.launchAtLogin.setEnabled(!c_.launchAtLogin.isEnabled()); }),
        chosen([this] { c_.wakeRecovery.setAutoRecovery(!c_.wakeRecovery.autoRecoveryEnabled()); }),
        chosen([this] {
            if (c_.updater.updaterEnabled()) c_.updater.checkForUpdates();
        }),
        chosen(
            [this] { c_.defaults.setBool(kBetaUpdatesKey, !c_.defaults.boolValue(kBetaUpdatesKey).value_or(false)); }),
        // Quitting tears this object down; nothing may touch it afterwards.
        [this] {
            menuGoneUnseen();
            if (c_.requestTerminate) c_.requestTerminate();
        },
    };
    // Complete before anyone asks: a tray host reads the exported layout before it shows the menu
    // and may never ask again.
    rebuildMenus();
    connect(&c_.driver, &DriverController::changed, this, &StatusItemController::rebuildMenus);
    connect(&c_.launchAtLogin, &LaunchAtLoginController::changed, this, &StatusItemController::rebuildMenus);
    connect(&c_.wakeRecovery, &WakeRecoveryController::changed, this, &StatusItemController::rebuildMenus);
    connect(&c_.updater, &UpdaterController::canCheckForUpdatesChanged, this, &StatusItemController::rebuildMenus);
    connect(&c_.updater, &UpdaterController::receivesBetaUpdatesChanged, this, &StatusItemController::rebuildMenus);
    for (QMenu* menu : {menu_.get(), contextMenu_.get()}) {
        connect(menu, &QMenu::aboutToShow, this, [this] {
            prepareRightClickMenu();
            menuWillOpen();
        });
        connect(menu, &QMenu::aboutToHide, this, [this] { menuDidClose(); });
    }

    if (presence == Presence::trayIcon) {
        TrayClickPoint::watch();
        statusItem_ = std::make_unique<QSystemTrayIcon>(TrayIcon::make());
        statusItem_->setToolTip(QStringLiteral("Wexlo"));
        const bool placeMenu = menuPlacedByUs();
        if (!placeMenu) statusItem_->setContextMenu(menu_.get());
        connect(statusItem_.get(), &QSystemTrayIcon::activated, this,
                [this, placeMenu](QSystemTrayIcon::ActivationReason reason) {
                    menuGoneUnseen();
                    std::optional<QPoint> point = TrayClickPoint::take();
                    if (point && RightClickDebug::enabled()) {
                        RightClickDebug::line("click at " + std::to_string(point->x()) + "," +
                                              std::to_string(point->y()) +
                                              (TrayClickPoint::locatesIcon(*point) ? "" : " (not the icon's place)"));
                    }
                    if (point && !TrayClickPoint::locatesIcon(*point)) point.reset();
                    // A middle click (SecondaryActivate) is a left click: the popup is the item's
                    // one action, and there is no second one a user could expect there.
                    if (reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::MiddleClick) {
                        if (reason == QSystemTrayIcon::MiddleClick) RightClickDebug::line("popover: middle click");
                        clickPoint_ = point;
                        statusButtonClicked();
                        clickPoint_.reset();
                    }
                    if (reason == QSystemTrayIcon::Context) {
                        if (placeMenu) {
                            showMenuBesideIcon();
                        } else {
                            // The X11 tray pops the menu up itself before it reports the click; a
                            // host that asks through ContextMenu has shown nothing yet.
                            QTimer::singleShot(0, this, [this] { showContextMenu(); });
                        }
                    }
                });
        statusItem_->show();
    }
}

StatusItemController::~StatusItemController() {
    // The tray may still point at the menu while it goes away.
    if (statusItem_) statusItem_->setContextMenu(nullptr);
    menu_->disconnect(this);
    contextMenu_->disconnect(this);
    popover_->disconnect(this);
    popover_.reset();
}

bool StatusItemController::popoverShown() const { return popover_->isVisible(); }

void StatusItemController::statusButtonClicked() {
    // The click that just closed the popup by taking focus away must not open it again.
    if (!popoverShown() && popoverLastClosedAt_ && c_.now() - *popoverLastClosedAt_ < kReopenGuard) return;
    togglePopover();
}

void StatusItemController::togglePopover() {
    if (popoverShown()) {
        closePopoverProgrammatically();
        return;
    }
    popoverWillShow();
    if (presence_ == Presence::trayIcon) {
        QRect icon = statusItem_ ? statusItem_->geometry() : QRect();
        // A StatusNotifierItem host leaves the rectangle empty but may say where the click was.
        if (icon.isEmpty() && clickPoint_) icon = QRect(*clickPoint_, QSize(1, 1));
        if (icon.isEmpty() && QGuiApplication::platformName() == QLatin1String("xcb")) {
            icon = QRect(QCursor::pos(), QSize(1, 1));
        }
        popover_->placeBeside(icon);
    }
    popover_->show();
    popover_->raise();
    popover_->requestActivate();
}

void StatusItemController::showPopover() {
    if (!popoverShown()) {
        togglePopover();
        return;
    }
    popover_->raise();
    popover_->requestActivate();
}

void StatusItemController::closePopoverProgrammatically() {
    isProgrammaticPopoverClose_ = true;
    popover_->hide();
    isProgrammaticPopoverClose_ = false;
}

void StatusItemController::popoverWillShow() {
    menuGoneUnseen();
    ++visibilityRevision_;
    popoverOnScreen_ = true;
    c_.send.refreshDevices();
    c_.recv.refreshDevices();
    c_.driver.refresh();
    c_.speakerIO.refresh();
}

void StatusItemController::popoverDidShow() {
    diagnosticsPresentation_->setPopoverVisible(true);
    diagnosticsPresentation_->refreshAvailability();
    if (RightClickDebug::enabled()) {
        RightClickDebug::line(std::string("popover: shown appActive=") +
                              boolText(QGuiApplication::applicationState() == Qt::ApplicationActive) +
                              " key=" + boolText(popover_->isActive()));
    }
    emit popoverShownChanged(true);
}

void StatusItemController::popoverDidClose() {
    popoverOnScreen_ = false;
    diagnosticsPresentation_->setPopoverVisible(false);
    diagnosticsPresentation_->refreshAvailability();
    ++visibilityRevision_;
    if (!isProgrammaticPopoverClose_) popoverLastClosedAt_ = c_.now();
    emit popoverShownChanged(false);
}

RightClickMenuState StatusItemController::menuState() const {
    RightClickMenuState state;
    state.versionText = c_.versionText;
    state.driverInstalled = c_.driver.isInstalled();
    state.driverNeedsReinstall = c_.driver.needsReinstall();
    state.driverBusy = c_.driver.busy() || c_.driver.recovering();
    state.driverBundled = c_.driver.isBundled();
    state.launchAtLoginAvailable = c_.launchAtLogin.isAvailable();
    state.launchAtLoginEnabled = c_.launchAtLogin.isEnabled();
    state.launchAtLoginNeedsApproval = c_.launchAtLogin.needsApproval();
    state.autoRecoveryEnabled = c_.wakeRecovery.autoRecoveryEnabled();
    state.canCheckForUpdates = c_.updater.canCheckForUpdates();
    state.updaterAvailable = c_.updater.updaterEnabled();
    state.receivesBetaUpdates = c_.defaults.boolValue(kBetaUpdatesKey).value_or(false);
    return state;
}

QMenu& StatusItemController::prepareRightClickMenu() {
    if (popoverShown()) closePopoverProgrammatically();
    c_.driver.refresh();
    c_.launchAtLogin.refresh();
    rebuildMenus();
    return *menu_;
}

void StatusItemController::rebuildMenus() {
    const RightClickMenuState state = menuState();
    RightClickMenuBuilder::build(state, menuActions_, *menu_);
    RightClickMenuBuilder::build(state, menuActions_, *contextMenu_);
}

bool StatusItemController::menuOnScreenHere() const { return menu_->isVisible() || contextMenu_->isVisible(); }

void StatusItemController::menuGoneUnseen() {
    // A host that draws the exported menu itself need not say when it closed it; any later use
    // of the item or the menu means that showing is over.
    if (trackingRightClickMenu_ && !menuOnScreenHere()) menuDidClose();
}

void StatusItemController::showContextMenu() {
    if (menuOnScreenHere()) return;
    // A Wayland client cannot place a menu of its own beside another client's tray.
    if (QGuiApplication::platformName().startsWith(QLatin1String("wayland"))) {
        RightClickDebug::line("show: context menu request ignored on wayland");
        return;
    }
    contextMenu_->popup(QCursor::pos());
}

void StatusItemController::showMenuBesideIcon() {
    if (menuOnScreenHere()) return;
    QRect icon = statusItem_ ? statusItem_->geometry() : QRect();
    if (icon.isEmpty()) icon = QRect(QCursor::pos(), QSize(1, 1));
    QScreen* screen = QGuiApplication::screenAt(icon.center());
    if (screen == nullptr) screen = QGuiApplication::primaryScreen();
    // Filled now so that its size is known; showing fills it again from the same state.
    prepareRightClickMenu();
    const QRect area = screen != nullptr ? screen->availableGeometry() : QRect(icon.topLeft(), QSize(1, 1));
    menu_->popup(PopoverWindow::positionBeside(icon, menu_->sizeHint(), area));
}

void StatusItemController::menuWillOpen() {
    // A new showing while an earlier one still counts means the host closed that one unseen.
    if (trackingRightClickMenu_ && !menuOnScreenHere()) menuDidClose();
    if (!trackingRightClickMenu_) {
        trackingRightClickMenu_ = true;
        ++visibilityRevision_;
    }
    RightClickDebug::line("show: popUp begin");
}

void StatusItemController::menuDidClose() {
    if (trackingRightClickMenu_) {
        trackingRightClickMenu_ = false;
        ++visibilityRevision_;
    }
    RightClickDebug::line("show: menu closed");
}

}  // namespace wexlo
