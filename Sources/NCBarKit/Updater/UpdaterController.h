#pragma once

#include <QObject>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "NCBarKit/Updater/BetaChannelDelegate.h"
#include "NCBarKit/Updater/Updater.h"

namespace wexlo {

// Owns the updater, decides once whether updating is possible in this copy, and keeps the
// beta choice. Main thread only.
class UpdaterController : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool updaterEnabled READ updaterEnabled CONSTANT)
    Q_PROPERTY(bool isAvailable READ isAvailable CONSTANT)
    Q_PROPERTY(bool canCheckForUpdates READ canCheckForUpdates NOTIFY canCheckForUpdatesChanged)
    Q_PROPERTY(bool receivesBetaUpdates READ receivesBetaUpdates WRITE setReceivesBetaUpdates NOTIFY
                   receivesBetaUpdatesChanged)

public:
    // Where this copy runs from: an installed prefix's resource folder, if any, and the program.
    struct Installation {
        std::optional<std::string> resourceDirectory;
        std::filesystem::path executable;

        static Installation current();
    };

    UpdaterController(SettingsStore& defaults, UpdaterSettings settings, Installation installation,
                      std::shared_ptr<HttpsClient> client, std::shared_ptr<UpdateInstaller> installer,
                      std::shared_ptr<UpdatePresenter> presenter, Scheduler& scheduler,
                      std::shared_ptr<hal::DispatchQueue> mainQueue, QObject* parent = nullptr);

    // Run from an installed prefix, and the program's detached signature
    // (<resources>/<program name>.sig, Base64) verifies against the update key.
    static bool codeSignatureValid(const Installation& installation, const std::string& publicKey);
    // Why updating is off in this copy, in words for the diagnostic log; nothing when it is on.
    static std::optional<std::string> whyUpdatingIsOff(const Installation& installation, const std::string& publicKey);

    bool updaterEnabled() const { return updaterEnabled_; }
    bool isAvailable() const { return updaterEnabled_; }
    bool canCheckForUpdates() const { return canCheckForUpdates_; }
    bool receivesBetaUpdates() const;
    void setReceivesBetaUpdates(bool receive);
    const UpdaterDelegate& channelDelegate() const { return channelDelegate_; }

    // After an installed update: how the application restarts itself as the user.
    void setRestartHandler(std::function<void()> restart) { controller_.setRestartHandler(std::move(restart)); }

public slots:
    void checkForUpdates();

signals:
    void canCheckForUpdatesChanged();
    void receivesBetaUpdatesChanged();

private:
    SettingsStore& defaults_;
    BetaChannelDelegate channelDelegate_;
    const bool updaterEnabled_;
    bool canCheckForUpdates_ = false;
    Updater controller_;
};

}  // namespace wexlo
