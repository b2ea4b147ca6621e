/*
 * Runs one update check at a time: check() starts a detached thread, run() does the download and
 * verification there, and finish() reports the result on the main queue. The thread works on
 * copies and shared pointers, so `checking_` and the rest of the object's state are touched only
 * by check() and finish(). run() turns the failures it catches into an Outcome with a ready
 * message, and finish() decides whether that message is shown. No check starts before
 * startUpdater() has been called.
 */
#include "NCBarKit/Updater/Updater.h"

#include <QPointer>

#include <thread>

#include "NCBarKit/Updater/Ed25519Signature.h"
#include "NCBarKit/Updater/UpdateError.h"
#include "NCBarKit/Updater/UpdateFeed.h"

namespace wexlo {

struct Updater::Outcome {
    enum class Kind { upToDate, installed, failed };
    Kind kind = Kind::failed;
    std::string message;
    bool restart = false;
};

Updater::Updater(UpdaterSettings settings, const UpdaterDelegate& delegate, std::shared_ptr<HttpsClient> client,
                 std::shared_ptr<UpdateInstaller> installer, std::shared_ptr<UpdatePresenter> presenter,
                 Scheduler& scheduler, std::shared_ptr<hal::DispatchQueue> mainQueue, QObject* parent)
    : QObject(parent),
      settings_(std::move(settings)),
      delegate_(delegate),
      client_(std::move(client)),
      installer_(std::move(installer)),
      presenter_(std::move(presenter)),
      scheduler_(scheduler),
      mainQueue_(std::move(mainQueue)) {}

void Updater::startUpdater() {
    if (started_) {
        return;
    }
    // Set before the signal below, since canCheckForUpdates() reads it and would otherwise still
    // report false.
    started_ = true;
    if (settings_.automaticChecks) {
        automaticChecks_ = scheduler_.every(settings_.checkInterval, [this] { checkInBackground(); });
    }
    emit canCheckForUpdatesChanged(canCheckForUpdates());
}

void Updater::checkForUpdates() { check(true); }

void Updater::checkInBackground() { check(false); }

void Updater::check(bool userInitiated) {
    // Also refuses a second check while one is running, so two installations never overlap; the
    // refused request is dropped, not queued.
    if (!canCheckForUpdates()) {
        return;
    }
    // Set before the signal, so a slot that asks for another check from inside it is turned away.
    checking_ = true;
    emit canCheckForUpdatesChanged(false);
    QPointer<Updater> weak(this);
    // Detached: it owns what it uses, and a gone updater only means the result is dropped.
    // The weak pointer travels on to the main queue, so its reference count is only ever
    // released on the thread that may delete the updater.
    std::thread([weak, settings = settings_, channels = delegate_.allowedChannels(), client = client_,
                 installer = installer_, mainQueue = mainQueue_, userInitiated]() mutable {
        Outcome outcome = run(settings, channels, *client, *installer);
        mainQueue->async([weak = std::move(weak), outcome = std::move(outcome), userInitiated] {
            if (weak) {
                weak->finish(outcome, userInitiated);
            }
        });
    }).detach();
}

// Static and given everything it needs, because the Updater may be destroyed while this runs. Each
// step returns early on failure, so the installer is reached only with an archive of the announced
// length and a matching signature.
Updater::Outcome Updater::run(const UpdaterSettings& settings, const std::set<std::string>& channels,
                              HttpsClient& client, UpdateInstaller& installer) {
    UpdateFeed feed;
    try {
        feed = UpdateFeed::parse(client.fetch(settings.feedURL, kMaximumFeedBytes));
    } catch (const UpdateError& error) {
        // The test below is for a prefix: an error text "could not be read" becomes "The update
        // feed could not be read.", while a text that already begins with those words is kept
        // unchanged.
        const std::string text = error.what();
        // Parse errors are whole sentences; download errors are the rest of one.
        return {Outcome::Kind::failed, text.rfind("The update feed", 0) == 0 ? text : "The update feed " + text + "."};
    }
    const UpdateItem* item = feed.newestAbove(settings.currentVersion, channels);
    if (!item) {
        return {Outcome::Kind::upToDate, "Wexlo " + settings.currentVersion + " is the newest version available."};
    }
    const std::string notInstalled = "The update to Wexlo " + item->version + " was not installed: ";
    std::string archive;
    try {
        // One byte more than announced, so a longer archive shows as such.
        archive = client.fetch(item->url, item->length + 1);
    } catch (const UpdateError& error) {
        return {Outcome::Kind::failed, notInstalled + "the archive " + error.what() + "."};
    }
    if (archive.size() != item->length) {
        return {Outcome::Kind::failed, notInstalled + "the download has " + std::to_string(archive.size()) +
                                           " bytes instead of " + std::to_string(item->length) + "."};
    }
    if (!Ed25519Signature::verify(archive, item->signature, settings.publicKey)) {
        return {Outcome::Kind::failed, notInstalled + "its signature does not match."};
    }
    try {
        // Braces evaluate their elements from left to right, so restartsApplication() is asked
        // only after install() has returned.
        return {Outcome::Kind::installed,
                "Wexlo " + item->version + " was downloaded and verified. " + installer.install(*item, archive),
                installer.restartsApplication()};
    } catch (const std::exception& error) {
        return {Outcome::Kind::failed, notInstalled + error.what() + "."};
    }
}

void Updater::finish(const Outcome& outcome, bool userInitiated) {
    // Cleared first, so that the signals sent below carry the new state.
    checking_ = false;
    if (outcome.kind == Outcome::Kind::installed) {
        presenter_->show(UpdatePresenter::Kind::information, outcome.message);
        if (outcome.restart && restart_) {
            // Sent before the handler runs, because this path returns right after it and skips the
            // signal at the end.
            emit canCheckForUpdatesChanged(canCheckForUpdates());
            restart_();
            return;
        }
    } else if (userInitiated) {
        presenter_->show(
            outcome.kind == Outcome::Kind::failed ? UpdatePresenter::Kind::error : UpdatePresenter::Kind::information,
            outcome.message);
    }
    // Asks for the state again instead of sending true, so the signal stays right if a check began
    // while the message was shown.
    emit canCheckForUpdatesChanged(canCheckForUpdates());
}

}  // namespace wexlo
