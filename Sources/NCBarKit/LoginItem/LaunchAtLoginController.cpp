/*
 * Exposes the login item's state as properties and changes it on request. Every change ends in
 * refresh(), which reads the state back from the service, so the properties show what is really
 * registered and not what was asked for.
 */
#include "NCBarKit/LoginItem/LaunchAtLoginController.h"

#include <filesystem>
#include <stdexcept>

#include "NCBarKit/LoginItem/XdgAutostartLoginItem.h"
#include "NCCore/Engines/DFN3Suppressor.h"

namespace wexlo {

namespace {
std::filesystem::path runningExecutable() {
    std::error_code error;
    return std::filesystem::read_symlink("/proc/self/exe", error);
}
}  // namespace

LaunchAtLoginController::LaunchAtLoginController(QObject* parent)
    : LaunchAtLoginController(DFN3Suppressor::resourceDirectory().has_value(),
                              std::make_shared<XdgAutostartLoginItem>(runningExecutable()), parent) {}

LaunchAtLoginController::LaunchAtLoginController(bool isAvailable, std::shared_ptr<LoginItemManaging> service,
                                                 QObject* parent)
    : QObject(parent), isAvailable_(isAvailable), service_(std::move(service)) {
    refresh();
}

void LaunchAtLoginController::refresh() {
    // Without an installed prefix the service is not asked at all, and the state is off.
    isEnabled_ = isAvailable_ && service_->isEnabled();
    needsApproval_ = false;
    emit changed();
}

void LaunchAtLoginController::setEnabled(bool enabled) {
    if (!isAvailable_) {
        return;
    }
    try {
        service_->setEnabled(enabled);
    } catch (const std::exception&) {
        // Dropped: the menu shows the state read back below.
    }
    refresh();
}

}  // namespace wexlo
