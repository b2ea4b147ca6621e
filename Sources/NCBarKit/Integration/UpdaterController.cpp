#include "NCBarKit/Integration/UpdaterController.h"

#include "NCBarKit/Integration/Ed25519Signature.h"
#include "NCCore/Engines/DFN3Suppressor.h"

namespace wexlo {
namespace fs = std::filesystem;

UpdaterController::Installation UpdaterController::Installation::current() {
    std::error_code error;
    return {DFN3Suppressor::resourceDirectory(), fs::read_symlink("/proc/self/exe", error)};
}

bool UpdaterController::codeSignatureValid(const Installation& installation, const std::string& publicKey) {
    if (!installation.resourceDirectory || installation.executable.empty()) {
        return false;
    }
    const fs::path signature =
        fs::path(*installation.resourceDirectory) / (installation.executable.filename().string() + ".sig");
    return Ed25519Signature::verifyFile(installation.executable, signature, publicKey);
}

UpdaterController::UpdaterController(SettingsStore& defaults, UpdaterSettings settings, Installation installation,
                                     std::shared_ptr<HttpsClient> client, std::shared_ptr<UpdateInstaller> installer,
                                     std::shared_ptr<UpdatePresenter> presenter, Scheduler& scheduler,
                                     std::shared_ptr<hal::DispatchQueue> mainQueue, QObject* parent)
    : QObject(parent),
      defaults_(defaults),
      channelDelegate_(defaults),
      updaterEnabled_(codeSignatureValid(installation, settings.publicKey)),
      controller_(std::move(settings), channelDelegate_, std::move(client), std::move(installer), std::move(presenter),
                  scheduler, std::move(mainQueue)) {
    connect(&controller_, &Updater::canCheckForUpdatesChanged, this, [this](bool canCheck) {
        if (canCheck != canCheckForUpdates_) {
            canCheckForUpdates_ = canCheck;
            emit canCheckForUpdatesChanged();
        }
    });
    if (updaterEnabled_) {
        controller_.startUpdater();
    }
    canCheckForUpdates_ = controller_.canCheckForUpdates();
}

bool UpdaterController::receivesBetaUpdates() const {
    return defaults_.boolValue(BetaChannelDelegate::kReceiveBetaUpdatesKey).value_or(false);
}

void UpdaterController::setReceivesBetaUpdates(bool receive) {
    defaults_.setBool(BetaChannelDelegate::kReceiveBetaUpdatesKey, receive);
    emit receivesBetaUpdatesChanged();
}

void UpdaterController::checkForUpdates() {
    if (updaterEnabled_) {
        controller_.checkForUpdates();
    }
}

}  // namespace wexlo
