#include "NCBarKit/Routes/RouteRecovery.h"

#include <algorithm>
#include <utility>

#include "NCBarKit/Routes/RecoveryBackoff.h"
#include "NCBarKit/Routes/RouteController.h"
#include "NCCore/Devices/VirtualAppIO.h"

namespace wexlo {

namespace {

constexpr const char* kDeviceErrorPrefix = "Stopped due to a device error: ";
constexpr const char* kRateChangedSuffix = " Retrying automatically after the sample rate stabilizes.";
constexpr const char* kDisappearedSuffix =
    " It resumes automatically when the device is reconnected. Selecting another device resumes immediately.";
constexpr const char* kRetryingSuffix = " Retrying automatically.";
constexpr const char* kVirtualDevicesSuffix = " It resumes automatically when the Wexlo virtual devices are back.";
constexpr const char* kVirtualDevicesAfterMaintenance = "Wexlo App IO did not come back after the driver operation.";

bool contains(const std::vector<std::string>& list, const std::string& value) {
    return std::find(list.begin(), list.end(), value) != list.end();
}

std::string kindName(DeviceFailure::Kind kind) {
    return kind == DeviceFailure::Kind::sampleRateChanged ? "sampleRateChanged" : "disappeared";
}

}  // namespace

void RouteRecovery::setEpisode(std::optional<RecoveryEpisode> episode) {
    const bool changedPresence = episode_.has_value() != episode.has_value();
    episode_ = std::move(episode);
    if (changedPresence) ++route_.stateRevision_;
}

void RouteRecovery::setMaintenanceStopped(bool stopped) {
    if (maintenanceStopped_ == stopped) return;
    maintenanceStopped_ = stopped;
    ++route_.stateRevision_;
}

bool RouteRecovery::leaveMaintenanceStop() {
    if (maintenanceStopped_) {
        if (route_.deps_.systemDefaultProvider) return false;
        setMaintenanceStopped(false);
    }
    return true;
}

std::string RouteRecovery::episodeLine(const std::string& text) const {
    return "episode " + std::to_string(episode_ ? episode_->id : 0) + " " + text;
}

void RouteRecovery::end() {
    cancelTimer();
    clearEpisode();
    disarmArrivalWatches();
}

// ---------------------------------------------------------------------------------------------
// Episodes

void RouteRecovery::handleDeviceFailure(const DeviceFailure& failure) {
    RouteController& route = route_;
    const bool rateChanged = failure.kind == DeviceFailure::Kind::sampleRateChanged;
    if (rateChanged) ++rateChangeCount_;
    if (episode_) {
        continueEpisode(failure);
        return;
    }
    const std::string prefix = kDeviceErrorPrefix + failure.message;
    if (rateChanged) {
        if (route.selectedUID()) {
            beginEpisode(*route.selectedUID(), prefix + kRateChangedSuffix, true, "sampleRateChanged");
        } else {
            route.fail(prefix);
        }
        return;
    }
    const auto preferred = route.preferredUID();
    const bool selectedLost = route.selectedUID() && failure.deviceUID == *route.selectedUID();
    if (selectedLost && route.deps_.virtualDevicesPresent()) {
        if (preferred) {
            beginEpisode(*preferred, prefix + kDisappearedSuffix, false, "disappeared");
        } else {
            route.fail(prefix);
        }
        return;
    }
    // Another device of the pipeline went, or everything went with the server: the route's own
    // device is still the one it wants once the driver's devices are back.
    const std::optional<std::string> target = selectedLost && preferred ? preferred : route.selectedUID();
    if (!target) {
        route.fail(prefix);
        return;
    }
    beginEpisode(*target, prefix + kVirtualDevicesSuffix, false, "virtual devices lost", true);
}

void RouteRecovery::handleStartFailure(const std::string& message) {
    RouteController& route = route_;
    if (episode_) {
        route.setStatus(message + kRetryingSuffix);
        return;
    }
    const auto preferred = route.preferredUID();
    if (route.following() && preferred) {
        beginEpisode(*preferred, message + kRetryingSuffix, true,
                     "start failure (policy: " + std::string(rawValue(route.selectionPolicy())) + ")");
        return;
    }
    route.fail(message);
}

void RouteRecovery::resumeWhenVirtualDevicesReturn() {
    RouteController& route = route_;
    if (route.deps_.virtualDevicesPresent()) {
        route.retry();
        return;
    }
    if (!leaveMaintenanceStop()) return;
    const std::string status =
        std::string(kDeviceErrorPrefix) + kVirtualDevicesAfterMaintenance + kVirtualDevicesSuffix;
    if (episode_) {
        route.log(episodeLine("waits for the virtual devices"));
        cancelTimer();
        episode_->awaitsVirtualDevices = true;
        episode_->phase = RecoveryEpisode::Phase::waiting;
        disarmArrivalWatches();
        armArrivalWatches(episode_->targetUID);
        route.setStatus(status);
    } else {
        const std::optional<std::string> target = route.preferredUID() ? route.preferredUID() : route.selectedUID();
        if (!target) {
            route.retry();
            return;
        }
        beginEpisode(*target, status, false, "virtual devices missing after maintenance", true);
    }
    route.follower_.armIfNeeded();
}

void RouteRecovery::reevaluate() {
    route_.log(episodeLine("manual re-evaluate"));
    cancelTimer();
    if (arrivalWatches_.empty()) armArrivalWatches(episode_->targetUID);
    episode_->phase = RecoveryEpisode::Phase::waiting;
    evaluate();
}

void RouteRecovery::beginEpisode(const std::string& targetUID, const std::string& statusText, bool deferFirstAttempt,
                                 const std::string& triggerDescription, bool awaitsVirtualDevices) {
    RouteController& route = route_;
    route.lifecycle_.tearDown();
    RecoveryEpisode episode;
    episode.id = ++episodeCounter_;
    episode.targetUID = targetUID;
    if (!route.following()) {
        const std::vector<AudioDeviceInfo> fresh = route.traits_.selection.deviceFilter(route.deps_.deviceProvider());
        for (const std::string& uid : route.deviceHistory()) {
            if (uid == targetUID) continue;
            const bool selected = route.selectedUID() && uid == *route.selectedUID();
            bool confirmedAbsent = false;
            if (!selected && RouteController::findDevice(fresh, uid) == nullptr) {
                confirmedAbsent = route.deps_.absenceConfirmed(uid, route.selection_.lastKnownID(uid));
            }
            // A device that is present but was not chosen is never switched to by itself.
            if (selected || confirmedAbsent) episode.autoSwitchUIDs.push_back(uid);
        }
    }
    episode.awaitsVirtualDevices = awaitsVirtualDevices;
    setEpisode(std::move(episode));
    route.setStatus(statusText);
    route.log(episodeLine("began: " + triggerDescription));
    armArrivalWatches(targetUID);
    if (deferFirstAttempt) scheduleBackoff();
}

void RouteRecovery::continueEpisode(const DeviceFailure& failure) {
    RouteController& route = route_;
    const bool selectedLost = route.selectedUID() && failure.deviceUID == *route.selectedUID();
    route.lifecycle_.tearDown();
    const bool rateChanged = failure.kind == DeviceFailure::Kind::sampleRateChanged;
    const bool virtualLoss = !rateChanged && (!selectedLost || !route.deps_.virtualDevicesPresent());
    const char* suffix = rateChanged ? kRateChangedSuffix : virtualLoss ? kVirtualDevicesSuffix : kDisappearedSuffix;
    if (virtualLoss && !episode_->awaitsVirtualDevices) {
        episode_->awaitsVirtualDevices = true;
        disarmArrivalWatches();
        armArrivalWatches(episode_->targetUID);
    }
    const auto preferred = route.preferredUID();
    if (!rateChanged && failure.deviceUID == episode_->targetUID && preferred && *preferred != episode_->targetUID) {
        const std::string oldTarget = episode_->targetUID;
        episode_->targetUID = *preferred;
        if (!route.following()) {
            std::vector<std::string> allowed = episode_->autoSwitchUIDs;
            allowed.push_back(oldTarget);
            episode_->autoSwitchUIDs = historyFilteredTo(allowed);
        }
        disarmArrivalWatches();
        armArrivalWatches(*preferred);
    }
    route.setStatus(kDeviceErrorPrefix + failure.message + suffix);
    route.log(episodeLine("continues: " + kindName(failure.kind)));
    scheduleBackoff();
}

std::vector<std::string> RouteRecovery::historyFilteredTo(const std::vector<std::string>& allowed) const {
    std::vector<std::string> filtered;
    for (const std::string& uid : route_.deviceHistory()) {
        if (contains(allowed, uid)) filtered.push_back(uid);
    }
    return filtered;
}

void RouteRecovery::retarget(const std::string& uid) {
    RouteController& route = route_;
    if (uid == episode_->targetUID) {
        if (episode_->phase == RecoveryEpisode::Phase::waiting && !route.hasPipeline()) evaluate();
        return;
    }
    route.log(episodeLine("retargets (system default changed)"));
    route.lifecycle_.tearDown();
    cancelTimer();
    episode_->targetUID = uid;
    episode_->backoffStep = 0;
    episode_->phase = RecoveryEpisode::Phase::waiting;
    disarmArrivalWatches();
    armArrivalWatches(uid);
    evaluate();
}

// ---------------------------------------------------------------------------------------------
// Arrivals

void RouteRecovery::armArrivalWatches(const std::string& targetUID) {
    RouteController& route = route_;
    std::vector<std::string> uids{targetUID};
    const auto preferred = route.preferredUID();
    if (preferred && *preferred != targetUID) uids.push_back(*preferred);
    if (!route.following() && episode_) {
        for (const std::string& uid : episode_->autoSwitchUIDs) {
            if (!contains(uids, uid)) uids.push_back(uid);
        }
    }
    const std::string appIO(VirtualAppIO::preferredUID);
    if (episode_ && episode_->awaitsVirtualDevices && !contains(uids, appIO)) uids.push_back(appIO);
    auto hop = route.mainThreadHop();
    RouteRecovery* self = this;
    for (const std::string& uid : uids) {
        auto watch = route.deps_.arrivalFactory(uid, [hop, self] { hop([self] { self->arrivalReported(); }); });
        watch->start();
        arrivalWatches_.push_back(std::move(watch));
    }
}

void RouteRecovery::disarmArrivalWatches() {
    auto watches = std::move(arrivalWatches_);
    arrivalWatches_.clear();
    for (auto& watch : watches) watch->stop();
}

void RouteRecovery::arrivalReported() {
    RouteController& route = route_;
    if (!episode_) return;
    if (route.following() || episode_->phase != RecoveryEpisode::Phase::settling) {
        // An arrival does not cut a running back-off short.
        if (episode_->phase == RecoveryEpisode::Phase::waiting && !route.hasPipeline()) evaluate();
        return;
    }
    if (route.hasPipeline()) {
        route.refreshDevices();
        switchToHigherCandidateDuringSettling();
    }
}

// ---------------------------------------------------------------------------------------------
// Back-off, attempts and settling

void RouteRecovery::scheduleBackoff() {
    RouteController& route = route_;
    const double delay =
        RecoveryBackoff::delay(route.deps_.recoveryBackoffs, episode_->backoffStep, route.deps_.recoveryJitter());
    ++episode_->backoffStep;
    episode_->phase = RecoveryEpisode::Phase::backingOff;
    route.log(episodeLine("next attempt in " + RouteController::formatted("%.1f", delay) + "s"));
    cancelTimer();
    const uint64_t generation = generation_;
    std::weak_ptr<RouteController*> weak = route.lifeToken_;
    recoveryTask_ = route.deps_.recoverySleep(delay, [weak, generation] {
        auto token = weak.lock();
        if (!token) return;
        RouteRecovery& self = (*token)->recovery_;
        if (generation != self.generation_ || !self.episode_ || self.route_.hasPipeline()) return;
        self.recoveryTask_ = ScheduledTask();
        self.episode_->phase = RecoveryEpisode::Phase::waiting;
        self.evaluate();
    });
}

void RouteRecovery::cancelTimer() {
    ++generation_;
    recoveryTask_.cancel();
}

std::vector<std::string> RouteRecovery::recoveryCandidates(const RecoveryEpisode& episode) const {
    const RouteController& route = route_;
    std::vector<std::string> candidates;
    if (auto preferred = route.preferredUID()) candidates.push_back(*preferred);
    if (route.followSelectionAvailable() && route.selectionPolicy() == DeviceSelectionPolicy::followSystemDefault) {
        return candidates;
    }
    if (route.followSelectionAvailable() && route.selectionPolicy() == DeviceSelectionPolicy::followMigrationPending) {
        candidates.push_back(episode.targetUID);
        return candidates;
    }
    // A device whose start failed left the auto-switch set, but stays allowed: it is retried
    // after the others, not given up.
    std::vector<std::string> allowed = episode.autoSwitchUIDs;
    allowed.insert(allowed.end(), episode.failedStartUIDs.begin(), episode.failedStartUIDs.end());
    allowed.push_back(episode.targetUID);
    for (const std::string& uid : route.deviceHistory()) {
        if (contains(allowed, uid) && !contains(episode.failedStartUIDs, uid)) candidates.push_back(uid);
    }
    candidates.push_back(episode.targetUID);
    for (const std::string& uid : episode.failedStartUIDs) {
        if (contains(allowed, uid)) candidates.push_back(uid);
    }
    return candidates;
}

void RouteRecovery::evaluate() {
    RouteController& route = route_;
    if (!episode_ || route.hasPipeline()) return;
    if (episode_->awaitsVirtualDevices && !route.deps_.virtualDevicesPresent()) {
        episode_->phase = RecoveryEpisode::Phase::waiting;
        return;
    }
    if (route.following()) {
        route.follower_.reconcile();
        if (!episode_ || route.hasPipeline() || episode_->phase != RecoveryEpisode::Phase::waiting) return;
    }
    const RecoveryEpisode copy = *episode_;
    route.refreshDevices();
    if (!episode_ || route.hasPipeline()) return;
    for (const std::string& candidate : recoveryCandidates(copy)) {
        if (route.isListed(candidate)) {
            route.setSelectedUID(candidate);
            attemptStart();
            return;
        }
    }
    episode_->phase = RecoveryEpisode::Phase::waiting;
}

bool RouteRecovery::isConfirmedAbsent(const std::string& uid) const {
    if (route_.isListed(uid)) return false;
    return route_.deps_.absenceConfirmed(uid, route_.selection_.lastKnownID(uid));
}

void RouteRecovery::attemptStart() {
    RouteController& route = route_;
    ++episode_->startAttempts;
    if (route.lifecycle_.start()) {
        if (!route.following() && route.selectedUID() && *route.selectedUID() != episode_->targetUID) {
            const std::string oldTarget = episode_->targetUID;
            const std::string started = *route.selectedUID();
            episode_->targetUID = started;
            std::vector<std::string> allowed = episode_->autoSwitchUIDs;
            if (isConfirmedAbsent(oldTarget)) allowed.push_back(oldTarget);
            episode_->autoSwitchUIDs = historyFilteredTo(allowed);
            auto& failed = episode_->failedStartUIDs;
            failed.erase(std::remove(failed.begin(), failed.end(), started), failed.end());
            disarmArrivalWatches();
            armArrivalWatches(started);
        }
        ++autoRebuildCount_;
        route.lifecycle_.pipeline()->stats()->incrementAutoRebuilds();
        route.log(episodeLine("start succeeded (attempt " + std::to_string(episode_->startAttempts) + "); settling"));
        beginSettling();
        return;
    }
    if (!episode_) return;
    const auto preferred = route.preferredUID();
    if (route.selectedUID() && *route.selectedUID() != episode_->targetUID &&
        (!preferred || *preferred != *route.selectedUID())) {
        auto& autoSwitch = episode_->autoSwitchUIDs;
        autoSwitch.erase(std::remove(autoSwitch.begin(), autoSwitch.end(), *route.selectedUID()), autoSwitch.end());
        episode_->failedStartUIDs.push_back(*route.selectedUID());
    }
    scheduleBackoff();
}

void RouteRecovery::beginSettling() {
    RouteController& route = route_;
    episode_->phase = RecoveryEpisode::Phase::settling;
    cancelTimer();
    const uint64_t generation = generation_;
    std::weak_ptr<RouteController*> weak = route.lifeToken_;
    recoveryTask_ = route.deps_.recoverySleep(route.deps_.settlingPeriod, [weak, generation] {
        auto token = weak.lock();
        if (!token) return;
        RouteRecovery& self = (*token)->recovery_;
        if (generation != self.generation_ || !self.episode_ ||
            self.episode_->phase != RecoveryEpisode::Phase::settling || !self.route_.hasPipeline()) {
            return;
        }
        self.route_.log(self.episodeLine("settled (attempts: " + std::to_string(self.episode_->startAttempts) + ")"));
        self.end();
    });
}

void RouteRecovery::switchToHigherCandidateDuringSettling() {
    RouteController& route = route_;
    if (route.following() || !episode_ || episode_->phase != RecoveryEpisode::Phase::settling || !route.hasPipeline()) {
        return;
    }
    std::optional<std::string> best;
    for (const std::string& candidate : recoveryCandidates(*episode_)) {
        if (route.isListed(candidate)) {
            best = candidate;
            break;
        }
    }
    if (!best || best == route.selectedUID()) return;
    leaveSettling("higher candidate appeared during settling");
}

void RouteRecovery::leaveSettling(const std::string& reason) {
    route_.log(episodeLine("continues: " + reason));
    route_.lifecycle_.tearDown();
    episode_->phase = RecoveryEpisode::Phase::waiting;
    evaluate();
}

// ---------------------------------------------------------------------------------------------
// Maintenance

void RouteRecovery::suspendForMaintenance(const std::string& reason) {
    RouteController& route = route_;
    setMaintenanceStopped(true);
    route.follower_.disarm();
    route.setFollowCaption(std::nullopt);
    if (!episode_) {
        stopForMaintenance(reason);
        return;
    }
    route.log(episodeLine("suspended for maintenance"));
    cancelTimer();
    disarmArrivalWatches();
    episode_->phase = RecoveryEpisode::Phase::suspended;
    if (route.hasPipeline()) route.setStatus(reason);
    route.lifecycle_.tearDown();
}

void RouteRecovery::stopForMaintenance(const std::string& reason) {
    stopForMaintenanceKeepingStatus();
    route_.setStatus(reason);
}

void RouteRecovery::stopForMaintenanceKeepingStatus() {
    setMaintenanceStopped(true);
    route_.stop();
}

void RouteRecovery::noteMaintenanceEnded() {
    setMaintenanceStopped(false);
    route_.rememberDevices(route_.traits_.selection.deviceFilter(route_.deps_.deviceProvider()));
}

}  // namespace wexlo
