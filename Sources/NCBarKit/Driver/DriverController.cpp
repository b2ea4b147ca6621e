#include "NCBarKit/Driver/DriverController.h"

#include <QPointer>

#include <thread>

#include <system_error>

#include "NCBarKit/Logging/DiagnosticLog.h"
#include "NCBarKit/Privileged/ShellQuoting.h"
#include "NCCore/Devices/VirtualAppIO.h"

namespace wexlo {
namespace fs = std::filesystem;

namespace {

bool objectExists(const fs::path& path) {
    std::error_code error;
    return fs::exists(fs::symlink_status(path, error));
}

}  // namespace

DriverController::DriverController(DriverBundle bundle, std::optional<fs::path> bundledDriverURL,
                                   std::shared_ptr<PrivilegedScriptHost> host, Scheduler& scheduler,
                                   std::shared_ptr<hal::DispatchQueue> mainQueue, QObject* parent)
    : QObject(parent),
      bundle_(std::move(bundle)),
      bundledDriverURL_(std::move(bundledDriverURL)),
      host_(std::move(host)),
      scheduler_(scheduler),
      mainQueue_(std::move(mainQueue)) {
    diagnosticLog = appDiagnosticLog();
    refresh();
}

std::optional<fs::path> DriverController::bundledDriverURL(const std::optional<std::string>& resourceDirectory,
                                                           const std::string& bundleName) {
    if (!resourceDirectory) {
        return std::nullopt;
    }
    return fs::path(*resourceDirectory) / bundleName;
}

bool DriverController::carriedCopyExists() const { return bundledDriverURL_ && objectExists(*bundledDriverURL_); }

void DriverController::refresh() {
    isInstalled_ = objectExists(bundle_.installPath);
    isBundled_ = carriedCopyExists();
    needsReinstall_ = isInstalled_ && !VirtualAppIO::isResolvable();
    emit changed();
}

std::string DriverController::installScript() const {
    const std::string S = shellQuote(bundle_.stagingPath);
    const std::string I = shellQuote(bundle_.installPath);
    const std::string B = shellQuote(bundledDriverURL_ ? bundledDriverURL_->string() : std::string());
    return "/usr/bin/rm -rf " + S + " && /usr/bin/cp -R " + B + " " + S + " && /usr/bin/chown -R root:root " + S +
           " && /usr/bin/chmod -R u+rwX,go+rX,go-w " + S + " && /usr/bin/rm -rf " + I + " && /usr/bin/mv " + S + " " +
           I;
}

std::string DriverController::uninstallScript() const { return "/usr/bin/rm -rf " + shellQuote(bundle_.installPath); }

void DriverController::install() {
    if (busy_ || recovering_) {
        return;
    }
    if (!carriedCopyExists()) {
        status_ = "Bundled Wexlo.driver was not found (for development builds, use scripts/install_driver.sh).";
        emit changed();
        return;
    }
    std::string script = installScript();
    RestoreAction restore = willRestartCoreAudio ? willRestartCoreAudio() : RestoreAction();
    std::string success =
        "Installed Wexlo.driver. \"Wexlo Mic\" / \"Wexlo Speaker\" will be available in a few seconds.";
    busy_ = true;
    status_.reset();
    emit changed();
    runPrivileged(std::move(script), std::move(success), true, std::move(restore));
}

void DriverController::uninstall() {
    if (busy_ || recovering_) {
        return;
    }
    std::string script = uninstallScript();
    RestoreAction restore = willRestartCoreAudio ? willRestartCoreAudio() : RestoreAction();
    busy_ = true;
    status_.reset();
    emit changed();
    runPrivileged(std::move(script), "Uninstalled Wexlo.driver.", false, std::move(restore));
}

void DriverController::recoveryCompleted() {
    recovering_ = false;
    emit changed();
}

void DriverController::runPrivileged(std::string script, std::string successMessage, bool settleAfterSuccess,
                                     RestoreAction restoreOnAbort) {
    QPointer<DriverController> weak(this);
    auto host = host_;
    auto restart = bundle_.restartServer;
    auto mainQueue = mainQueue_;
    // Detached: it owns what it uses, and a gone controller only means the result is dropped.
    std::thread([=, script = std::move(script), successMessage = std::move(successMessage),
                 restoreOnAbort = std::move(restoreOnAbort)]() mutable {
        const PrivResult result = host->run(script);
        // The server must be restarted by the user who runs it; that is part of the operation.
        std::optional<std::string> restartError;
        if (result.kind == PrivResult::Kind::ok && restart) {
            restartError = restart();
        }
        mainQueue->async([weak, result, restartError = std::move(restartError),
                          successMessage = std::move(successMessage), settleAfterSuccess,
                          restoreOnAbort = std::move(restoreOnAbort)] {
            if (weak) {
                weak->finish(result, restartError, successMessage, settleAfterSuccess, restoreOnAbort);
            }
        });
    }).detach();
}

void DriverController::finish(const PrivResult& result, const std::optional<std::string>& restartError,
                              const std::string& successMessage, bool settleAfterSuccess,
                              const RestoreAction& restoreOnAbort) {
    busy_ = false;
    if (result.kind != PrivResult::Kind::ok) {
        status_ = result.kind == PrivResult::Kind::canceled ? std::string("Canceled.") : "Failed: " + result.message;
        if (result.kind == PrivResult::Kind::failed && diagnosticLog) {
            diagnosticLog("driver operation failed: " + result.message);
        }
        emit changed();
        if (restoreOnAbort) {
            restoreOnAbort();
        }
        refresh();
        return;
    }
    // The files are in place, so undoing the pause would be wrong: the devices come back with the
    // next server start, and the routes wait for them as after a successful one.
    status_ = restartError
                  ? "Failed: the files were installed, but restarting the audio server failed: " + *restartError
                  : successMessage;
    if (restartError && diagnosticLog) {
        diagnosticLog("driver operation failed: restarting the audio server failed: " + *restartError);
    }
    if (onCoreAudioRestarted) {
        recovering_ = true;
        emit changed();
        onCoreAudioRestarted();
    }
    refresh();
    if (settleAfterSuccess) {
        settleCheck(0);
    }
}

void DriverController::settleCheck(size_t attempt) {
    if (attempt >= std::size(kSettleDelays)) {
        return;
    }
    // The task handle lives in this controller, so a gone controller has no check left.
    settleTask_ = scheduler_.after(kSettleDelays[attempt], [this, attempt] {
        if (busy_) {
            return;
        }
        refresh();
        if (needsReinstall_) {
            settleCheck(attempt + 1);
        }
    });
}

}  // namespace wexlo
