#include "NCBarKit/StatusItem/RightClickMenuBuilder.h"

#include <QAction>
#include <QIcon>
#include <QKeySequence>
#include <QMenu>

namespace wexlo {

namespace {

QAction* addItem(QMenu& menu, const QString& title, const std::function<void()>& action, bool enabled) {
    QAction* item = menu.addAction(title);
    item->setEnabled(enabled);
    if (action) QObject::connect(item, &QAction::triggered, &menu, [action] { action(); });
    return item;
}

void setCheckState(QAction* item, Qt::CheckState state) {
    item->setCheckable(true);
    item->setChecked(state == Qt::Checked);
    item->setProperty("checkState", static_cast<int>(state));
    // A menu draws only on and off; the dash marks "waiting for approval".
    if (state == Qt::PartiallyChecked) item->setIcon(QIcon(QStringLiteral(":/wexlo/icons/mixed.svg")));
}

}  // namespace

std::array<QAction*, 3> RightClickMenuBuilder::driverItems(const RightClickMenuState& state,
                                                           const RightClickMenuActions& actions, QMenu& menu) {
    const QString installState = !state.driverInstalled        ? QStringLiteral("Not Installed")
                                 : state.driverNeedsReinstall ? QStringLiteral("Reinstall Required")
                                                              : QStringLiteral("Installed");
    QAction* status = addItem(menu, QStringLiteral("Virtual Devices (Driver): ") + installState, nullptr, false);
    QAction* install = addItem(menu,
                               state.driverInstalled ? QStringLiteral("Reinstall Driver")
                                                     : QStringLiteral("Install Driver"),
                               actions.installDriverAction, state.driverBundled && !state.driverBusy);
    QAction* uninstall = addItem(menu, QStringLiteral("Uninstall Driver"), actions.uninstallDriverAction,
                                 state.driverInstalled && !state.driverBusy);
    return {status, install, uninstall};
}

void RightClickMenuBuilder::build(const RightClickMenuState& state, const RightClickMenuActions& actions,
                                  QMenu& menu) {
    menu.clear();
    addItem(menu, QString::fromStdString(state.versionText), nullptr, false);
    menu.addSeparator();
    driverItems(state, actions, menu);
    menu.addSeparator();
    setCheckState(addItem(menu, QStringLiteral("Launch at Login"), actions.toggleLaunchAtLoginAction,
                          state.launchAtLoginAvailable),
                  state.launchAtLoginNeedsApproval ? Qt::PartiallyChecked
                  : state.launchAtLoginEnabled     ? Qt::Checked
                                                   : Qt::Unchecked);
    setCheckState(addItem(menu, QStringLiteral("Auto-Recovery"), actions.toggleAutoRecoveryAction, true),
                  state.autoRecoveryEnabled ? Qt::Checked : Qt::Unchecked);
    menu.addSeparator();
    addItem(menu, QStringLiteral("Check for Updates…"), actions.checkForUpdatesAction, state.canCheckForUpdates);
    setCheckState(addItem(menu, QStringLiteral("Receive Beta Updates"), actions.toggleBetaUpdatesAction,
                          state.updaterAvailable),
                  state.receivesBetaUpdates ? Qt::Checked : Qt::Unchecked);
    menu.addSeparator();
    QAction* quit = addItem(menu, QStringLiteral("Quit Wexlo"), actions.quitAction, true);
    quit->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q));
}

}  // namespace wexlo
