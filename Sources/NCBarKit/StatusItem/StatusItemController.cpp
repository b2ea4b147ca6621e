#include "NCBarKit/StatusItem/StatusItemController.h"

#include <QCursor>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QGuiApplication>
#include <QIcon>
#include <QMenu>
#include <QScreen>

#include "NCBarKit/Diagnostics/DiagnosticsPresentation.h"
#include "NCBarKit/Integration/DefaultOutputGuard.h"
#include "NCBarKit/Integration/DriverController.h"
#include "NCBarKit/Integration/LaunchAtLoginController.h"
#include "NCBarKit/Integration/SpeakerIOMonitor.h"
#include "NCBarKit/Integration/UpdaterController.h"
#include "NCBarKit/Integration/WakeRecoveryController.h"
#include "NCBarKit/Routes/RecvController.h"
#include "NCBarKit/Routes/SendController.h"
#include "NCBarKit/Settings/SettingsStore.h"
#include "NCBarKit/StatusItem/RightClickDebug.h"
#include "NCBarKit/StatusItem/RightClickMenuBuilder.h"
#include "NCBarKit/Views/PopoverWindow.h"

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
    diagnosticsPresentation_ = new DiagnosticsPresentation(
        [this] { return !c_.driver.isBundled() || c_.driver.isInstalled(); },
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
    menuActions_ = RightClickMenuActions{
        [this] { c_.driver.install(); },
        [this] { c_.driver.uninstall(); },
        [this] { c_.launchAtLogin.setEnabled(!c_.launchAtLogin.isEnabled()); },
        [this] { c_.wakeRecovery.setAutoRecovery(!c_.wakeRecovery.autoRecoveryEnabled()); },
        [this] {
            if (c_.updater.updaterEnabled()) c_.updater.checkForUpdates();
        },
        [this] { c_.defaults.setBool(kBetaUpdatesKey, !c_.defaults.boolValue(kBetaUpdatesKey).value_or(false)); },
        [this] {
            if (c_.requestTerminate) c_.requestTerminate();
        },
    };
    connect(menu_.get(), &QMenu::aboutToShow, this, [this] {
        prepareRightClickMenu();
        menuWillOpen();
    });
    connect(menu_.get(), &QMenu::aboutToHide, this, [this] { menuDidClose(); });

    if (presence == Presence::trayIcon) {
        statusItem_ = std::make_unique<QSystemTrayIcon>(QIcon(QStringLiteral(":/wexlo/icons/waveform.svg")));
        statusItem_->setToolTip(QStringLiteral("Wexlo"));
        const bool placeMenu = menuPlacedByUs();
        if (!placeMenu) statusItem_->setContextMenu(menu_.get());
        connect(statusItem_.get(), &QSystemTrayIcon::activated, this,
                [this, placeMenu](QSystemTrayIcon::ActivationReason reason) {
                    if (reason == QSystemTrayIcon::Trigger) statusButtonClicked();
                    if (reason == QSystemTrayIcon::Context && placeMenu) showMenuBesideIcon();
                });
        statusItem_->show();
    }
}

StatusItemController::~StatusItemController() {
    // The tray may still point at the menu while it goes away.
    if (statusItem_) statusItem_->setContextMenu(nullptr);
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
    RightClickMenuBuilder::build(menuState(), menuActions_, *menu_);
    return *menu_;
}

void StatusItemController::showMenuBesideIcon() {
    if (menu_->isVisible()) return;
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
