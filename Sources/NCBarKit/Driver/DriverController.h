#pragma once

#include <QObject>
#include <QString>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "AudioHAL/DispatchQueue.h"
#include "NCBarKit/Driver/DriverBundle.h"
#include "NCBarKit/MainThread/Scheduler.h"
#include "NCBarKit/Privileged/PrivResult.h"
#include "NCBarKit/Privileged/PrivilegedScriptHost.h"

namespace wexlo {

// Installs, reinstalls and uninstalls the audio driver with administrator rights and tells the
// delegate before and after the audio server restarts. Main thread only.
class DriverController : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool isInstalled READ isInstalled NOTIFY changed)
    Q_PROPERTY(bool needsReinstall READ needsReinstall NOTIFY changed)
    Q_PROPERTY(bool isBundled READ isBundled NOTIFY changed)
    Q_PROPERTY(bool busy READ busy NOTIFY changed)
    Q_PROPERTY(bool recovering READ recovering NOTIFY changed)
    Q_PROPERTY(QString status READ statusText NOTIFY changed)
    Q_PROPERTY(bool canStartOperation READ canStartOperation NOTIFY changed)

public:
    using RestoreAction = std::function<void()>;

    static constexpr std::chrono::seconds kSettleDelays[] = {std::chrono::seconds(2), std::chrono::seconds(4),
                                                             std::chrono::seconds(8)};

    // `bundledDriverURL`: the carried copy, none when the application has no resource folder.
    DriverController(DriverBundle bundle, std::optional<std::filesystem::path> bundledDriverURL,
                     std::shared_ptr<PrivilegedScriptHost> host, Scheduler& scheduler,
                     std::shared_ptr<hal::DispatchQueue> mainQueue, QObject* parent = nullptr);

    // <resource folder>/<bundle name>, none without a resource folder.
    static std::optional<std::filesystem::path> bundledDriverURL(const std::optional<std::string>& resourceDirectory,
                                                                 const std::string& bundleName);

    // Called right before an operation; the restore action it returns runs when the operation
    // is canceled or fails.
    std::function<RestoreAction()> willRestartCoreAudio;
    // Called after a successful operation, and after one whose files were installed but whose
    // server restart failed (the devices may still come back).
    std::function<void()> onCoreAudioRestarted;
    // Where failed operations are written, with what they printed.
    std::function<void(std::string_view)> diagnosticLog;

    bool isInstalled() const { return isInstalled_; }
    bool needsReinstall() const { return needsReinstall_; }
    bool isBundled() const { return isBundled_; }
    bool busy() const { return busy_; }
    bool recovering() const { return recovering_; }
    const std::optional<std::string>& status() const { return status_; }
    QString statusText() const { return status_ ? QString::fromStdString(*status_) : QString(); }
    bool canStartOperation() const { return !busy_ && !recovering_; }

    // The privileged scripts, exposed for their callers' tests.
    std::string installScript() const;
    std::string uninstallScript() const;

public slots:
    void refresh();
    void install();
    void uninstall();
    void recoveryCompleted();

signals:
    void changed();

private:
    bool carriedCopyExists() const;
    void runPrivileged(std::string script, std::string successMessage, bool settleAfterSuccess,
                       RestoreAction restoreOnAbort);
    void finish(const PrivResult& result, const std::optional<std::string>& restartError,
                const std::string& successMessage, bool settleAfterSuccess, const RestoreAction& restoreOnAbort);
    void settleCheck(size_t attempt);

    const DriverBundle bundle_;
    const std::optional<std::filesystem::path> bundledDriverURL_;
    const std::shared_ptr<PrivilegedScriptHost> host_;
    Scheduler& scheduler_;
    const std::shared_ptr<hal::DispatchQueue> mainQueue_;
    ScheduledTask settleTask_;

    bool isInstalled_ = false;
    bool needsReinstall_ = false;
    bool isBundled_ = false;
    bool busy_ = false;
    bool recovering_ = false;
    std::optional<std::string> status_;
};

}  // namespace wexlo
