/*
 * Decides at construction whether this copy may update itself, and starts the updater only if it
 * may. The decision rests on an installed layout and a detached signature of the running program;
 * a refusal goes to the diagnostic log as a sentence. Afterwards the controller mirrors the
 * updater's readiness for its own property and stores the beta choice in the settings.
 */
#include "NCBarKit/Updater/UpdaterController.h"

#include "NCBarKit/Logging/DiagnosticLog.h"
#include "NCBarKit/Updater/Ed25519Signature.h"
#include "NCCore/Engines/DFN3Suppressor.h"

namespace wexlo {
namespace fs = std::filesystem;

UpdaterController::Installation UpdaterController::Installation::current() {
    // With an error code read_symlink does not throw but returns an empty path, which
    // whyUpdatingIsOff() treats as not installed.
    std::error_code error;
    return {DFN3Suppressor::resourceDirectory(), fs::read_symlink("/proc/self/exe", error)};
}

bool UpdaterController::codeSignatureValid(const Installation& installation, const std::string& publicKey) {
    return !whyUpdatingIsOff(installation, publicKey);
}

// The checks run from cheap to costly and the first failure supplies the reason, so the signature
// is verified only when both files are known.
std::optional<std::string> UpdaterController::whyUpdatingIsOff(const Installation& installation,
                                                               const std::string& publicKey) {
    if (!installation.resourceDirectory || installation.executable.empty()) {
        return "updating is off: this copy does not run from an installed prefix (no share/wexlo beside its bin/)";
    }
    // The name is appended to the whole file name: a program `bin/foo` is looked up as `foo.sig`
    // in the resource directory.
    const fs::path signature =
        fs::path(*installation.resourceDirectory) / (installation.executable.filename().string() + ".sig");
    std::error_code error;
    // A lookup that fails, for instance for lack of permission, also yields false and is reported
    // as missing.
    if (!fs::exists(signature, error)) {
        return "updating is off: " + installation.executable.string() + " has no signature (" + signature.string() +
               " is missing)";
    }
    if (!Ed25519Signature::verifyFile(installation.executable, signature, publicKey)) {
        return "updating is off: the signature " + signature.string() + " does not verify " +
               installation.executable.string() + " against the update key";
    }
    return std::nullopt;
}

namespace {
bool enabledOrLogged(const UpdaterController::Installation& installation, const std::string& publicKey) {
    const auto reason = UpdaterController::whyUpdatingIsOff(installation, publicKey);
    if (reason) appDiagnosticLog()(*reason);
    return !reason;
}
}  // namespace

// The initialisers depend on the order of the members: `updaterEnabled_` must come before
// `controller_`, because it reads the public key from `settings` before that is moved away, and
// `channelDelegate_` must exist before the updater takes a reference to it.
UpdaterController::UpdaterController(SettingsStore& defaults, UpdaterSettings settings, Installation installation,
                                     std::shared_ptr<HttpsClient> client, std::shared_ptr<UpdateInstaller> installer,
                                     std::shared_ptr<UpdatePresenter> presenter, Scheduler& scheduler,
                                     std::shared_ptr<hal::DispatchQueue> mainQueue, QObject* parent)
    : QObject(parent),
      defaults_(defaults),
      channelDelegate_(defaults),
      updaterEnabled_(enabledOrLogged(installation, settings.publicKey)),
      controller_(std::move(settings), channelDelegate_, std::move(client), std::move(installer), std::move(presenter),
                  scheduler, std::move(mainQueue)) {
    // Connected before startUpdater(), which already emits. The comparison passes on real changes
    // only.
    connect(&controller_, &Updater::canCheckForUpdatesChanged, this, [this](bool canCheck) {
        if (canCheck != canCheckForUpdates_) {
            canCheckForUpdates_ = canCheck;
            emit canCheckForUpdatesChanged();
        }
    });
    if (updaterEnabled_) {
        controller_.startUpdater();
    }
    // When updating is off the updater was never started, so this stays false.
    canCheckForUpdates_ = controller_.canCheckForUpdates();
}

bool UpdaterController::receivesBetaUpdates() const {
    // A choice that was never stored counts as no.
    return defaults_.boolValue(BetaChannelDelegate::kReceiveBetaUpdatesKey).value_or(false);
}

void UpdaterController::setReceivesBetaUpdates(bool receive) {
    // Stored before the signal, so slots read the new value. A check already running keeps the
    // channels it started with.
    defaults_.setBool(BetaChannelDelegate::kReceiveBetaUpdatesKey, receive);
    emit receivesBetaUpdatesChanged();
}

void UpdaterController::checkForUpdates() {
    if (updaterEnabled_) {
        controller_.checkForUpdates();
    }
}

}  // namespace wexlo
