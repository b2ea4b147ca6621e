#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QMenu>

#include "NCBarKit/Logging/RightClickDebug.h"
#include "NCBarKit/StatusItem/RightClickMenuBuilder.h"

namespace wexlo {
namespace {

void ensureWidgets() {
    static int argc = 1;
    static char name[] = "status-item-tests";
    static char* argv[] = {name, nullptr};
    if (QCoreApplication::instance() == nullptr) {
        ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
        new QApplication(argc, argv);
    }
}

// One row per item: title, enabled, check state ("-" when not checkable), separators as "---".
std::vector<std::string> rows(QMenu& menu) {
    std::vector<std::string> result;
    for (QAction* action : menu.actions()) {
        if (action->isSeparator()) {
            result.push_back("---");
            continue;
        }
        std::string check = "-";
        if (action->isCheckable()) {
            const int state = action->property("checkState").toInt();
            check = state == Qt::Checked ? "on" : state == Qt::PartiallyChecked ? "mixed" : "off";
        }
        result.push_back(action->text().toStdString() + " | " + (action->isEnabled() ? "enabled" : "disabled") + " | " +
                         check);
    }
    return result;
}

RightClickMenuState installedState() {
    RightClickMenuState state;
    state.versionText = "Version 1.0.0 (1)";
    state.driverInstalled = true;
    state.driverBundled = true;
    state.launchAtLoginAvailable = true;
    state.launchAtLoginEnabled = true;
    state.autoRecoveryEnabled = true;
    state.canCheckForUpdates = true;
    state.updaterAvailable = true;
    state.receivesBetaUpdates = false;
    return state;
}

TEST(RightClickMenuBuilder, BuildsTheThirteenItemsInOrder) {
    ensureWidgets();
    QMenu menu;
    RightClickMenuBuilder::build(installedState(), {}, menu);
    EXPECT_EQ(rows(menu), (std::vector<std::string>{
                              "Version 1.0.0 (1) | disabled | -",
                              "---",
                              "Virtual Devices (Driver): Installed | disabled | -",
                              "Reinstall Driver | enabled | -",
                              "Uninstall Driver | enabled | -",
                              "---",
                              "Launch at Login | enabled | on",
                              "Auto-Recovery | enabled | on",
                              "---",
                              "Check for Updates… | enabled | -",
                              "Receive Beta Updates | enabled | off",
                              "---",
                              "Quit Wexlo | enabled | -",
                          }));
    EXPECT_EQ(menu.actions().back()->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_Q));

    // A later build updates the same items: a tray host keeps the ids of the layout it holds.
    const QList<QAction*> before = menu.actions();
    RightClickMenuState pending = installedState();
    pending.launchAtLoginNeedsApproval = true;
    pending.driverInstalled = false;
    RightClickMenuBuilder::build(pending, {}, menu);
    EXPECT_EQ(menu.actions(), before);
    EXPECT_FALSE(menu.actions().at(6)->icon().isNull());
    RightClickMenuBuilder::build(installedState(), {}, menu);
    EXPECT_EQ(menu.actions(), before);
    EXPECT_TRUE(menu.actions().at(6)->icon().isNull()) << "the mixed mark goes with the mixed state";
    EXPECT_EQ(rows(menu).at(3), "Reinstall Driver | enabled | -");

    // Items added by hand are not the builder's: it starts over.
    menu.addAction(QStringLiteral("stray"));
    RightClickMenuBuilder::build(installedState(), {}, menu);
    EXPECT_EQ(menu.actions().size(), 13);
}

TEST(RightClickMenuBuilder, ItemsFollowTheDriverLoginAndUpdaterStates) {
    ensureWidgets();
    struct Case {
        const char* name;
        std::function<void(RightClickMenuState&)> change;
        size_t row;
        std::string expected;
    } cases[] = {
        {"not installed", [](auto& s) { s.driverInstalled = false; }, 2,
         "Virtual Devices (Driver): Not Installed | disabled | -"},
        {"not installed: install", [](auto& s) { s.driverInstalled = false; }, 3, "Install Driver | enabled | -"},
        {"not installed: uninstall", [](auto& s) { s.driverInstalled = false; }, 4, "Uninstall Driver | disabled | -"},
        {"outdated", [](auto& s) { s.driverNeedsReinstall = true; }, 2,
         "Virtual Devices (Driver): Reinstall Required | disabled | -"},
        {"outdated but not installed", [](auto& s) { s.driverNeedsReinstall = true, s.driverInstalled = false; }, 2,
         "Virtual Devices (Driver): Not Installed | disabled | -"},
        {"busy: reinstall", [](auto& s) { s.driverBusy = true; }, 3, "Reinstall Driver | disabled | -"},
        {"busy: uninstall", [](auto& s) { s.driverBusy = true; }, 4, "Uninstall Driver | disabled | -"},
        {"not bundled: reinstall", [](auto& s) { s.driverBundled = false; }, 3, "Reinstall Driver | disabled | -"},
        {"not bundled: uninstall", [](auto& s) { s.driverBundled = false; }, 4, "Uninstall Driver | enabled | -"},
        {"approval pending", [](auto& s) { s.launchAtLoginNeedsApproval = true; }, 6,
         "Launch at Login | enabled | mixed"},
        {"login off", [](auto& s) { s.launchAtLoginEnabled = false; }, 6, "Launch at Login | enabled | off"},
        {"login unavailable", [](auto& s) { s.launchAtLoginAvailable = false; }, 6, "Launch at Login | disabled | on"},
        {"auto-recovery off", [](auto& s) { s.autoRecoveryEnabled = false; }, 7, "Auto-Recovery | enabled | off"},
        {"updater off: check", [](auto& s) { s.updaterAvailable = false, s.canCheckForUpdates = false; }, 9,
         "Check for Updates… | disabled | -"},
        {"updater off: beta", [](auto& s) { s.updaterAvailable = false, s.canCheckForUpdates = false; }, 10,
         "Receive Beta Updates | disabled | off"},
        {"beta on", [](auto& s) { s.receivesBetaUpdates = true; }, 10, "Receive Beta Updates | enabled | on"},
    };
    for (const Case& c : cases) {
        RightClickMenuState state = installedState();
        c.change(state);
        QMenu menu;
        RightClickMenuBuilder::build(state, {}, menu);
        EXPECT_EQ(rows(menu).at(c.row), c.expected) << c.name;
    }
}

TEST(RightClickMenuBuilder, EachItemRunsItsAction) {
    ensureWidgets();
    std::vector<std::string> calls;
    const auto record = [&](const char* name) { return [&calls, name] { calls.push_back(name); }; };
    const RightClickMenuActions actions{record("install"), record("uninstall"), record("login"), record("recovery"),
                                        record("check"),   record("beta"),      record("quit")};
    QMenu menu;
    RightClickMenuBuilder::build(installedState(), {}, menu);
    // Rebuilt with actions, each item runs its new action once.
    RightClickMenuBuilder::build(installedState(), actions, menu);
    RightClickMenuBuilder::build(installedState(), actions, menu);
    for (QAction* action : menu.actions()) action->trigger();
    EXPECT_EQ(calls, (std::vector<std::string>{"install", "uninstall", "login", "recovery", "check", "beta", "quit"}));
}

TEST(RightClickDebug, OnlyTheValueOneEnablesTheTrace) {
    EXPECT_TRUE(RightClickDebug::enabledIn({{"WEXLO_DEBUG_RIGHTCLICK", "1"}}));
    for (const char* value : {"true", "0", "", "1 ", "yes"}) {
        EXPECT_FALSE(RightClickDebug::enabledIn({{"WEXLO_DEBUG_RIGHTCLICK", value}})) << value;
    }
    EXPECT_FALSE(RightClickDebug::enabledIn({}));
}

}  // namespace
}  // namespace wexlo
