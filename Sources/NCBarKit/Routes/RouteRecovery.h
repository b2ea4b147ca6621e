#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "NCBarKit/MainThread/ScheduledTask.h"
#include "NCBarKit/Routes/RecoveryEpisode.h"
#include "NCCore/Devices/ArrivalWatching.h"
#include "NCCore/Devices/DeviceFailure.h"

namespace wexlo {

class RouteController;

// How a route gets its device back after a failure: one recovery episode at a time, attempts
// on arrivals and after back-offs, a settling period after a successful start, and the pauses
// of driver maintenance. Main thread.
class RouteRecovery {
public:
    explicit RouteRecovery(RouteController& route) : route_(route) {}
    RouteRecovery(const RouteRecovery&) = delete;
    RouteRecovery& operator=(const RouteRecovery&) = delete;

    // A failure of the current pipeline, or a disappearance confirmed during a refresh. Begins
    // or continues an episode, or fails the route.
    void handleDeviceFailure(const DeviceFailure& failure);
    // A start that failed: the episode goes on, a following route begins one, else the route fails.
    void handleStartFailure(const std::string& message);
    void resumeWhenVirtualDevicesReturn();
    // The user's "Retry" during an episode: re-arms the watches and evaluates at once.
    void reevaluate();
    // The pending timer, the episode and its watches, all gone.
    void end();
    void cancelTimer();
    void clearEpisode() { setEpisode(std::nullopt); }
    void disarmArrivalWatches();
    // Runs the episode's next step when it waits for an attempt, as after a fresh device list.
    void evaluate();
    // The preferred device is back while a lower candidate settles: tear down and re-evaluate.
    void leaveSettling(const std::string& reason);
    // The system default moved while the route recovers.
    void retarget(const std::string& uid);

    void suspendForMaintenance(const std::string& reason);
    void stopForMaintenance(const std::string& reason);
    void stopForMaintenanceKeepingStatus();
    void noteMaintenanceEnded();
    bool maintenanceStopped() const { return maintenanceStopped_; }
    void setMaintenanceStopped(bool stopped);
    // Retry and start while stopped for maintenance: false keeps the route stopped.
    bool leaveMaintenanceStop();

    const std::optional<RecoveryEpisode>& episode() const { return episode_; }
    int64_t rateChangeCount() const { return rateChangeCount_; }
    int64_t autoRebuildCount() const { return autoRebuildCount_; }
    size_t arrivalWatchCount() const { return arrivalWatches_.size(); }

    // The controller's destructor: no property changes, no log.
    void cancelTask() { recoveryTask_.cancel(); }
    void stopArrivalWatches() {
        for (auto& watch : arrivalWatches_) watch->stop();
    }

private:
    void setEpisode(std::optional<RecoveryEpisode> episode);
    std::string episodeLine(const std::string& text) const;
    void beginEpisode(const std::string& targetUID, const std::string& statusText, bool deferFirstAttempt,
                      const std::string& triggerDescription, bool awaitsVirtualDevices = false);
    void continueEpisode(const DeviceFailure& failure);
    void armArrivalWatches(const std::string& targetUID);
    void arrivalReported();
    void scheduleBackoff();
    std::vector<std::string> recoveryCandidates(const RecoveryEpisode& episode) const;
    void attemptStart();
    void beginSettling();
    void switchToHigherCandidateDuringSettling();
    bool isConfirmedAbsent(const std::string& uid) const;
    std::vector<std::string> historyFilteredTo(const std::vector<std::string>& allowed) const;

    RouteController& route_;
    bool maintenanceStopped_ = false;
    std::optional<RecoveryEpisode> episode_;
    int64_t episodeCounter_ = 0;
    uint64_t generation_ = 0;
    ScheduledTask recoveryTask_;
    std::vector<std::unique_ptr<ArrivalWatching>> arrivalWatches_;
    int64_t rateChangeCount_ = 0;
    int64_t autoRebuildCount_ = 0;
};

}  // namespace wexlo
