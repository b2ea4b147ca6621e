#include "NCBarKit/StatusItem/RightClickMenuBuilder.h"

#include <QAction>
#include <QIcon>
#include <QKeySequence>
#include <QMenu>

namespace wexlo {

namespace {

// Marks a menu whose items this builder made, so a later build can update them in place.
constexpr const char* kBuiltProperty = "wexloManagementMenu";
constexpr int kItemCount = 13;

// Items keep their identity across builds: a tray host that already holds the exported layout
// keeps valid item ids, and only changed properties travel.
class Filler {
public:
    // Appends to `menu` as it is.
    explicit Filler(QMenu& menu) : menu_(menu) {}
    // Fills the whole menu: updates the items of an earlier build, or replaces what it holds.
    static Filler whole(QMenu& menu) {
        Filler fill(menu);
        if (menu.property(kBuiltProperty).toBool() && menu.actions().size() == kItemCount) {
            fill.existing_ = menu.actions();
        } else {
            menu.clear();
            menu.setProperty(kBuiltProperty, true);
        }
        return fill;
    }

    QAction* item(const QString& title, const std::function<void()>& action, bool enabled) {
        QAction* item = next();
        if (item == nullptr) item = menu_.addAction(title);
        if (item->text() != title) item->setText(title);
        item->setEnabled(enabled);
        QObject::disconnect(item, &QAction::triggered, &menu_, nullptr);
        if (action) QObject::connect(item, &QAction::triggered, &menu_, [action] { action(); });
        return item;
    }
    void separator() {
        if (next() == nullptr) menu_.addSeparator();
    }

private:
    QAction* next() { return position_ < existing_.size() ? existing_.at(position_++) : nullptr; }

    QMenu& menu_;
    QList<QAction*> existing_;
    qsizetype position_ = 0;
};

void setCheckState(QAction* item, Qt::CheckState state) {
    item->setCheckable(true);
    item->setChecked(state == Qt::Checked);
    item->setProperty("checkState", static_cast<int>(state));
    // A menu draws only on and off; the dash marks "waiting for approval".
    item->setIcon(state == Qt::PartiallyChecked ? QIcon(QStringLiteral(":/wexlo/icons/mixed.svg")) : QIcon());
}

std::array<QAction*, 3> addDriverItems(const RightClickMenuState& state, const RightClickMenuActions& actions,
                                       Filler& fill) {
    const QString installState = !state.driverInstalled       ? QStringLiteral("Not Installed")
                                 : state.driverNeedsReinstall ? QStringLiteral("Reinstall Required")
                                                              : QStringLiteral("Installed");
    QAction* status = fill.item(QStringLiteral("Virtual Devices (Driver): ") + installState, nullptr, false);
    QAction* install =
        fill.item(state.driverInstalled ? QStringLiteral("Reinstall Driver") : QStringLiteral("Install Driver"),
                  actions.installDriverAction, state.driverBundled && !state.driverBusy);
    QAction* uninstall = fill.item(QStringLiteral("Uninstall Driver"), actions.uninstallDriverAction,
                                   state.driverInstalled && !state.driverBusy);
    return {status, install, uninstall};
}

}  // namespace

std::array<QAction*, 3> RightClickMenuBuilder::driverItems(const RightClickMenuState& state,
                                                           const RightClickMenuActions& actions, QMenu& menu) {
    Filler fill(menu);
    return addDriverItems(state, actions, fill);
}

void RightClickMenuBuilder::build(const RightClickMenuState& state, const RightClickMenuActions& actions, QMenu& menu) {
    Filler fill = Filler::whole(menu);
    fill.item(QString::fromStdString(state.versionText), nullptr, false);
    fill.separator();
    addDriverItems(state, actions, fill);
    fill.separator();
    setCheckState(
        fill.item(QStringLiteral("Launch at Login"), actions.toggleLaunchAtLoginAction, state.launchAtLoginAvailable),
        state.launchAtLoginNeedsApproval ? Qt::PartiallyChecked
        : state.launchAtLoginEnabled     ? Qt::Checked
                                         : Qt::Unchecked);
    setCheckState(fill.item(QStringLiteral("Auto-Recovery"), actions.toggleAutoRecoveryAction, true),
                  state.autoRecoveryEnabled ? Qt::Checked : Qt::Unchecked);
    fill.separator();
    fill.item(QStringLiteral("Check for Updates…"), actions.checkForUpdatesAction, state.canCheckForUpdates);
    setCheckState(
        fill.item(QStringLiteral("Receive Beta Updates"), actions.toggleBetaUpdatesAction, state.updaterAvailable),
        state.receivesBetaUpdates ? Qt::Checked : Qt::Unchecked);
    fill.separator();
    QAction* quit = fill.item(QStringLiteral("Quit Wexlo"), actions.quitAction, true);
    quit->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q));
}

}  // namespace wexlo
