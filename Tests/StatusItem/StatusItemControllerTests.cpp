#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QMenu>

#include "../App/DelegateRig.h"
#include "NCBarKit/Diagnostics/DiagnosticsPresentation.h"
#include "NCBarKit/StatusItem/StatusItemController.h"
#include "NCBarKit/Views/PopoverWindow.h"

namespace wexlo {
namespace {

using namespace std::chrono_literals;

struct GuiApplicationFirst {
    GuiApplicationFirst() {
        static int argc = 1;
        static char name[] = "status-item-tests";
        static char* argv[] = {name, nullptr};
        if (QCoreApplication::instance() == nullptr) {
            ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
            new QApplication(argc, argv);
        }
    }
};

// The status item around a launched delegate's controllers, with a clock the test moves.
struct StatusItemRig : GuiApplicationFirst, testing::DelegateRig {
    StatusItemController::Clock::time_point now{};
    int terminations = 0;
    std::unique_ptr<StatusItemController> item;

    StatusItemRig() {
        AppDelegate& app = make();
        app.applicationDidFinishLaunching();
        item = std::make_unique<StatusItemController>(
            StatusItemController::Collaborators{
                app.send(), app.recv(), app.driver(), *updaterOf(app), *launchAtLoginOf(app), *app.defaultOutputGuard(),
                app.speakerIOMonitor(), *app.wakeRecovery(), *sendRig.defaults, "Version 1.0.0 (1)",
                [this] { ++terminations; }, [this] { return now; }},
            StatusItemController::Presence::trayIcon);
    }
    ~StatusItemRig() { item.reset(); }

    // The delegate keeps these private; a second pair serves the menu here.
    UpdaterController* updaterOf(AppDelegate&) {
        updater = std::make_unique<UpdaterController>(
            *sendRig.defaults, UpdaterSettings{}, UpdaterController::Installation{},
            std::make_shared<CurlHttpsClient>(), std::make_shared<StagingUpdateInstaller>(),
            std::make_shared<SilentPresenter>(), *sendRig.scheduler, sendRig.queue);
        return updater.get();
    }
    LaunchAtLoginController* launchAtLoginOf(AppDelegate&) {
        launchAtLogin = std::make_unique<LaunchAtLoginController>();
        return launchAtLogin.get();
    }
    void waitShown() {
        ASSERT_TRUE(test::processEventsUntil([&] { return item->diagnosticsPresentation().popoverVisible(); },
                                             std::chrono::seconds(20)));
    }

    std::unique_ptr<UpdaterController> updater;
    std::unique_ptr<LaunchAtLoginController> launchAtLogin;
};

TEST(StatusItemController, ClicksTogglePopupAndEveryShowAndCloseCounts) {
    StatusItemRig rig;
    StatusItemController& item = *rig.item;
    ASSERT_NE(item.trayIcon(), nullptr);
    EXPECT_EQ(item.trayIcon()->toolTip(), "Wexlo");
    EXPECT_EQ(item.visibilityRevision(), 0u);

    item.statusButtonClicked();
    EXPECT_TRUE(item.popoverShown());
    EXPECT_EQ(item.visibilityRevision(), 1u);
    rig.waitShown();

    // Closing from code leaves no re-open guard behind: the next click opens at once.
    item.statusButtonClicked();
    EXPECT_FALSE(item.popoverShown());
    EXPECT_EQ(item.visibilityRevision(), 2u);
    EXPECT_FALSE(item.popoverLastClosedAt().has_value());
    EXPECT_FALSE(item.diagnosticsPresentation().popoverVisible());
    item.statusButtonClicked();
    EXPECT_TRUE(item.popoverShown());
    EXPECT_EQ(item.visibilityRevision(), 3u);
}

// A middle click (SecondaryActivate on a StatusNotifierItem host) does what a left click does.
TEST(StatusItemController, AMiddleClickTogglesThePopupAsALeftClickDoes) {
    StatusItemRig rig;
    StatusItemController& item = *rig.item;
    emit item.trayIcon()->activated(QSystemTrayIcon::MiddleClick);
    EXPECT_TRUE(item.popoverShown());
    rig.waitShown();
    emit item.trayIcon()->activated(QSystemTrayIcon::MiddleClick);
    EXPECT_FALSE(item.popoverShown());
    emit item.trayIcon()->activated(QSystemTrayIcon::DoubleClick);
    EXPECT_FALSE(item.popoverShown()) << "X11 trays report a double click after its first click's Trigger";
}

TEST(StatusItemController, TheClickThatClosedThePopupByFocusLossDoesNotReopenIt) {
    StatusItemRig rig;
    StatusItemController& item = *rig.item;
    item.statusButtonClicked();
    rig.waitShown();
    item.popover().hide();  // what losing focus does
    ASSERT_TRUE(item.popoverLastClosedAt().has_value());
    EXPECT_EQ(item.visibilityRevision(), 2u);

    rig.now += 200ms;
    item.statusButtonClicked();
    EXPECT_FALSE(item.popoverShown());
    EXPECT_EQ(item.visibilityRevision(), 2u);
    rig.now += 50ms;
    item.statusButtonClicked();
    EXPECT_TRUE(item.popoverShown());
}

TEST(StatusItemController, TheMenuClosesThePopupCountsItsOpeningAndClosingAndRunsItsItems) {
    StatusItemRig rig;
    StatusItemController& item = *rig.item;
    item.statusButtonClicked();
    rig.waitShown();
    QMenu& menu = item.menu();
    menu.popup(QPoint(10, 10));
    EXPECT_TRUE(item.menuTracking());
    EXPECT_FALSE(item.popoverShown());
    EXPECT_FALSE(item.popoverLastClosedAt().has_value()) << "closed from code";
    EXPECT_EQ(item.visibilityRevision(), 3u);  // shown, closed, menu opened
    ASSERT_EQ(menu.actions().size(), 13);
    EXPECT_EQ(menu.actions().front()->text(), "Version 1.0.0 (1)");

    // This copy cannot update: both update items are off.
    EXPECT_FALSE(menu.actions().at(10)->isEnabled());
    QAction* autoRecovery = menu.actions().at(7);
    ASSERT_EQ(autoRecovery->text(), "Auto-Recovery");
    EXPECT_EQ(autoRecovery->property("checkState").toInt(), Qt::Unchecked);
    autoRecovery->trigger();
    EXPECT_TRUE(rig.delegate->wakeRecovery()->autoRecoveryEnabled());
    menu.hide();
    EXPECT_FALSE(item.menuTracking());
    EXPECT_EQ(item.visibilityRevision(), 4u);

    menu.popup(QPoint(10, 10));
    EXPECT_EQ(menu.actions().at(7)->property("checkState").toInt(), Qt::Checked) << "rebuilt on opening";
    EXPECT_EQ(item.visibilityRevision(), 5u);
    menu.actions().back()->trigger();
    EXPECT_EQ(rig.terminations, 1);
    menu.hide();
}

TEST(StatusItemController, TheMenuIsCompleteFromTheStartAndFollowsChangesWithoutBeingOpened) {
    StatusItemRig rig;
    StatusItemController& item = *rig.item;
    QMenu& menu = item.menu();
    ASSERT_EQ(menu.actions().size(), 13) << "a tray host reads the layout before it shows anything";
    EXPECT_EQ(menu.actions().front()->text(), "Version 1.0.0 (1)");
    EXPECT_EQ(menu.actions().back()->text(), "Quit Wexlo");
    const QList<QAction*> items = menu.actions();
    ASSERT_EQ(items.at(7)->property("checkState").toInt(), Qt::Unchecked);

    rig.delegate->wakeRecovery()->setAutoRecovery(true);
    EXPECT_EQ(items.at(7)->property("checkState").toInt(), Qt::Checked);
    EXPECT_EQ(menu.actions(), items) << "updated in place";
    EXPECT_EQ(item.contextMenu().actions().size(), 13);
    EXPECT_EQ(item.contextMenu().actions().at(7)->property("checkState").toInt(), Qt::Checked);
    item.contextMenu().actions().at(7)->trigger();
    EXPECT_FALSE(rig.delegate->wakeRecovery()->autoRecoveryEnabled());
    EXPECT_EQ(items.at(7)->property("checkState").toInt(), Qt::Unchecked) << "both menus follow";
    EXPECT_EQ(item.visibilityRevision(), 0u) << "nothing was shown";
}

// What a tray host that draws the exported menu does: it asks before showing and may never say
// that the menu closed.
TEST(StatusItemController, AHostDrawnMenuCountsAsClosedOnceTheItemIsUsedAgain) {
    struct Case {
        const char* name;
        std::function<void(StatusItemController&)> next;
        uint64_t revisionAfter;  // the opening counted 1
        bool trackingAfter;
    } cases[] = {
        {"an item chosen", [](StatusItemController& item) { item.menu().actions().at(7)->trigger(); }, 2, false},
        // Closing the menu and showing the popup both count.
        {"a left click", [](StatusItemController& item) { emit item.trayIcon()->activated(QSystemTrayIcon::Trigger); },
         3, false},
        {"shown again", [](StatusItemController& item) { emit item.menu().aboutToShow(); }, 3, true},
        {"the host says so", [](StatusItemController& item) { emit item.menu().aboutToHide(); }, 2, false},
    };
    for (const Case& c : cases) {
        StatusItemRig rig;
        StatusItemController& item = *rig.item;
        emit item.menu().aboutToShow();
        ASSERT_TRUE(item.menuTracking()) << c.name;
        ASSERT_EQ(item.visibilityRevision(), 1u) << c.name;
        c.next(item);
        EXPECT_EQ(item.menuTracking(), c.trackingAfter) << c.name;
        EXPECT_EQ(item.visibilityRevision(), c.revisionAfter) << c.name;
    }
}

// A host that asks the item to show its menu (ContextMenu) gets the same items popped up here;
// the X11 tray, which pops the exported menu up itself, does not get a second one.
TEST(StatusItemController, AContextMenuRequestPopsUpTheSameItemsOnce) {
    StatusItemRig rig;
    StatusItemController& item = *rig.item;
    emit item.trayIcon()->activated(QSystemTrayIcon::Context);
    ASSERT_TRUE(test::processEventsUntil([&] { return item.contextMenu().isVisible(); }, std::chrono::seconds(5)));
    EXPECT_TRUE(item.menuTracking());
    EXPECT_EQ(item.visibilityRevision(), 1u);
    ASSERT_EQ(item.contextMenu().actions().size(), 13);
    EXPECT_EQ(item.contextMenu().actions().back()->text(), "Quit Wexlo");
    item.contextMenu().hide();
    EXPECT_FALSE(item.menuTracking());

    item.menu().popup(QPoint(10, 10));
    emit item.trayIcon()->activated(QSystemTrayIcon::Context);
    QCoreApplication::processEvents();
    QCoreApplication::processEvents();
    EXPECT_FALSE(item.contextMenu().isVisible());
    EXPECT_EQ(item.visibilityRevision(), 3u);
    item.menu().hide();
}

TEST(PopoverWindow, PlacedBelowATopIconAndAboveABottomOneWithinTheScreen) {
    const QRect screen(0, 0, 1280, 800);
    const QSize size(360, 500);
    EXPECT_EQ(PopoverWindow::positionBeside(QRect(1257, 0, 22, 22), size, screen), QPoint(920, 26));
    EXPECT_EQ(PopoverWindow::positionBeside(QRect(100, 778, 22, 22), size, screen), QPoint(0, 274));
    EXPECT_EQ(PopoverWindow::positionBeside(QRect(600, 0, 22, 22), size, screen), QPoint(430, 26));
}

}  // namespace
}  // namespace wexlo
