#pragma once

#include <QObject>

#include <functional>
#include <memory>
#include <string>

#include "AudioHAL/DispatchQueue.h"
#include "NCBarKit/MainThread/Scheduler.h"
#include "NCBarKit/Updater/HttpsClient.h"
#include "NCBarKit/Updater/UpdateInstaller.h"
#include "NCBarKit/Updater/UpdatePresenter.h"
#include "NCBarKit/Updater/UpdaterDelegate.h"
#include "NCBarKit/Updater/UpdaterSettings.h"

namespace wexlo {

// Our update component: reads the feed, picks the newest release on an allowed channel,
// downloads it and hands it on only when its length and Ed25519 signature check out. Network
// and file work run off the main thread; results and messages come back on `mainQueue`.
class Updater : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool canCheckForUpdates READ canCheckForUpdates NOTIFY canCheckForUpdatesChanged)

public:
    static constexpr uint64_t kMaximumFeedBytes = 1 << 20;

    Updater(UpdaterSettings settings, const UpdaterDelegate& delegate, std::shared_ptr<HttpsClient> client,
            std::shared_ptr<UpdateInstaller> installer, std::shared_ptr<UpdatePresenter> presenter,
            Scheduler& scheduler, std::shared_ptr<hal::DispatchQueue> mainQueue, QObject* parent = nullptr);

    // Allows checks and starts the automatic ones.
    void startUpdater();
    bool canCheckForUpdates() const { return started_ && !checking_; }
    // A check the user asked for: every outcome is shown.
    void checkForUpdates();
    // A scheduled check: only a found update is shown.
    void checkInBackground();
    // Called on the main thread after an installer that replaced the program has succeeded.
    void setRestartHandler(std::function<void()> restart) { restart_ = std::move(restart); }

signals:
    void canCheckForUpdatesChanged(bool canCheck);

private:
    struct Outcome;
    void check(bool userInitiated);
    void finish(const Outcome& outcome, bool userInitiated);
    static Outcome run(const UpdaterSettings& settings, const std::set<std::string>& channels, HttpsClient& client,
                       UpdateInstaller& installer);

    const UpdaterSettings settings_;
    const UpdaterDelegate& delegate_;
    const std::shared_ptr<HttpsClient> client_;
    const std::shared_ptr<UpdateInstaller> installer_;
    const std::shared_ptr<UpdatePresenter> presenter_;
    Scheduler& scheduler_;
    const std::shared_ptr<hal::DispatchQueue> mainQueue_;
    ScheduledTask automaticChecks_;
    std::function<void()> restart_;
    bool started_ = false;
    bool checking_ = false;
};

}  // namespace wexlo
