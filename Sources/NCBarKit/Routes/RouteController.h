#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "NCBarKit/MainThread/ScheduledTask.h"
#include "NCBarKit/Measurement/RuntimePipelineSnapshot.h"
#include "NCBarKit/Routes/RecoveryEpisode.h"
#include "NCBarKit/Routes/RouteDependencies.h"
#include "NCBarKit/Routes/RouteDeviceSelection.h"
#include "NCBarKit/Routes/RouteQtValues.h"
#include "NCBarKit/Routes/RouteTraits.h"
#include "NCCore/Devices/ArrivalWatching.h"
#include "NCCore/Devices/DeviceFailure.h"
#include "NCCore/Devices/SystemDefaultWatching.h"
#include "NCCore/Engines/EngineKind.h"
#include "NCCore/Realtime/PipelineStats.h"

namespace wexlo {

// One audio route kept running by itself: device list and selection, the pipeline's lifecycle,
// following the system default, recovery episodes after device failures, maintenance pauses and
// statistics. `SendController` and `RecvController` are this logic with their route's
// `RouteTraits` and pipeline; they publish its properties to the views.
//
// Confined to the main thread. Reports from other threads (pipeline failures, arrivals,
// system-default changes) hop over through the main queue and are checked against the current
// state there; timers and recovery sleeps hold a weak token, so nothing runs after destruction.
class RouteController {
public:
    // Observable properties, in publication order; `latencyText` exists for the receive route only.
    enum class Property {
        isRunning,
        suppressionEnabled,
        selectedUID,
        engine,
        devices,
        stats,
        status,
        latencyText,
        selectionPolicy,
        followCaption,
        migrationNotice,
    };

    using Dependencies = RouteDependencies<RoutePipelineRequest>;

    RouteController(const RouteTraits& traits, Dependencies dependencies);
    virtual ~RouteController();
    RouteController(const RouteController&) = delete;
    RouteController& operator=(const RouteController&) = delete;

    // --- Observable state -------------------------------------------------------------------
    bool isRunning() const { return isRunning_; }
    bool suppressionEnabled() const { return suppressionEnabled_; }
    const std::optional<std::string>& selectedUID() const { return selection_.selectedUID(); }
    EngineKind engine() const { return engine_; }
    const std::vector<AudioDeviceInfo>& devices() const { return selection_.devices(); }
    const std::optional<PipelineStats::Snapshot>& stats() const { return stats_; }
    const std::optional<std::string>& status() const { return status_; }
    const std::optional<std::string>& latencyText() const { return latencyText_; }
    DeviceSelectionPolicy selectionPolicy() const { return selection_.policy(); }
    const std::optional<std::string>& followCaption() const { return followCaption_; }
    const std::optional<std::string>& migrationNotice() const { return selection_.migrationNotice(); }

    // --- The same values as the views see them (null strings for none) -----------------------
    QString selectedUIDValue() const { return RouteQtValues::text(selectedUID()); }
    QString engineValue() const;
    void setEngineValue(const QString& engine);  // an unknown name changes nothing
    QVariantList devicesValue() const { return RouteQtValues::devices(devices()); }
    QVariant statsValue() const { return RouteQtValues::stats(stats_); }
    QString statusValue() const { return RouteQtValues::text(status_); }
    QString latencyTextValue() const { return RouteQtValues::text(latencyText_); }
    QString selectionPolicyValue() const;
    QString followCaptionValue() const { return RouteQtValues::text(followCaption_); }
    void setFollowCaptionValue(const QString& caption) { setFollowCaption(RouteQtValues::optionalText(caption)); }
    QString migrationNoticeValue() const { return RouteQtValues::text(migrationNotice()); }

    // --- Operations (the user's and the application's) --------------------------------------
    // Starts the route if it should run and is neither running nor recovering.
    void startIfNeeded();
    // The user's "Retry": re-evaluates, restarts or re-runs recovery.
    void retry();
    // Stops everything: following, recovery and the pipeline.
    void stop();
    // Re-reads the devices and re-resolves the selection.
    void refreshDevices();
    // Explicit pick of a device (none: nothing picked); ends recovery and switches at once.
    void selectDevice(const std::optional<std::string>& uid);
    void selectFollowSystemDefault();
    void select(const std::optional<DevicePickerSelection>& selection);
    // Noise removal on or off, stored; a running pipeline changes its bypass without a restart.
    void setSuppression(bool on);
    // The engine of the next pipeline; a running pipeline restarts once with it.
    void setEngine(EngineKind engine);
    // A following route re-reads the system default.
    void noteSystemDefaultChanged();

    // Driver maintenance: pause (keeping a recovery episode for `retry()`), stop, and the end of
    // the window (which does not start audio).
    void suspendForMaintenance(const std::string& reason);
    void stopForMaintenance(const std::string& reason);
    void stopForMaintenanceKeepingStatus();
    void noteMaintenanceEnded();
    // After a driver operation whose devices did not come back in time: retries now when they
    // are there, else keeps the route recovering until they are, however long that takes.
    void resumeWhenVirtualDevicesReturn();

    bool isRecovering() const { return episode_.has_value(); }
    bool isFollowMonitorArmed() const { return defaultMonitor_ != nullptr; }
    bool statsPublicationEnabled() const { return statsPublicationEnabled_; }
    // Turning it on polls once at once.
    void setStatsPublicationEnabled(bool enabled);

    // --- Presentation of the device choice --------------------------------------------------
    std::optional<DevicePickerSelection> pickerSelection() const { return selection_.pickerSelection(); }
    bool followSelectionAvailable() const { return selection_.followSelectionAvailable(); }
    std::string systemDefaultRowLabel() const { return selection_.systemDefaultRowLabel(); }
    // A watch on the system default for views that show it, calling `onChange` on the main
    // thread; none when the route cannot follow. Not started.
    std::unique_ptr<SystemDefaultWatching> watchSystemDefault(std::function<void()> onChange) const;
    // The picker row of a selected device that is absent: "{name} (waiting for reconnect)".
    std::optional<RouteDeviceSelection::AbsentSelectionRow> absentSelectionPlaceholder() const {
        return selection_.absentSelectionPlaceholder();
    }
    // The current name of a device, else the last one seen for its UID.
    std::optional<std::string> deviceName(const std::string& uid) const { return selection_.deviceName(uid); }
    // The saved UID, or while following the UID being followed.
    std::optional<std::string> preferredUID() const { return selection_.preferredUID(); }
    std::vector<std::string> deviceHistory() const { return selection_.deviceHistory(); }
    const RouteDeviceSelection& selection() const { return selection_; }
    // The running pipeline's per-frame levels; none without a pipeline.
    std::shared_ptr<const LevelMeter> levels() const { return pipeline_ ? pipeline_->levels() : nullptr; }

    // --- Internals the application delegate drives (launch, termination, maintenance) -------
    // Stops and drops the system-default watch and forgets the followed default.
    void disarmFollowMonitor();
    void setFollowCaption(std::optional<std::string> caption);
    // Invalidates and cancels the pending back-off or settling task.
    void cancelRecoveryTimer();
    const std::optional<RecoveryEpisode>& episode() const { return episode_; }
    // Ends the episode without the rest of recovery's clean-up (counts `stateRevision`).
    void clearEpisode() { setEpisode(std::nullopt); }
    void disarmArrivalWatches();
    // Stops and drops the pipeline and its statistics timer.
    void tearDownPipeline();
    // Records the names and IDs of `devices` for later display and absence checks.
    void rememberDevices(const std::vector<AudioDeviceInfo>& devices) { selection_.rememberDevices(devices); }
    const std::function<std::vector<AudioDeviceInfo>()>& deviceProvider() const { return deps_.deviceProvider; }
    bool maintenanceStopped() const { return maintenanceStopped_; }
    void setMaintenanceStopped(bool stopped);
    // The system-default watch, present exactly while following is armed.
    SystemDefaultWatching* defaultMonitor() const { return defaultMonitor_.get(); }
    // Reads the system default and follows it when it is usable.
    void reconcileSystemDefault();

    // --- Counters and measurement -----------------------------------------------------------
    uint64_t stateRevision() const { return stateRevision_; }
    int64_t pipelineGeneration() const { return pipelineGeneration_; }
    std::optional<EngineKind> appliedEngine() const { return appliedEngine_; }
    const std::optional<std::string>& followedUID() const { return selection_.followedUID(); }
    int64_t rateChangeCount() const { return rateChangeCount_; }
    int64_t autoRebuildCount() const { return autoRebuildCount_; }
    size_t arrivalWatchCount() const { return arrivalWatches_.size(); }
    RuntimePipelineSnapshot runtimeSnapshot() const;

    // The failure entry: a failure of the current pipeline, or a disappearance confirmed
    // during a refresh. Begins or continues a recovery episode, or fails the route.
    void handleDeviceFailure(const DeviceFailure& failure);

protected:
    // Called after every change of an observable property.
    virtual void propertyChanged(Property) {}

private:
    bool following() const;  // a provider and a policy other than `fixed`
    bool start();
    void reportStartFailure(const std::string& message, const std::string& diagnosticReason);
    void fail(const std::string& message);
    void setEpisode(std::optional<RecoveryEpisode> episode);
    void log(const std::string& message) const;
    bool isListed(const std::string& uid) const;
    void publishLatency();
    void pollStatistics();
    void deliverFailure(int64_t generation, const DeviceFailure& failure);
    std::function<void(std::function<void()>)> mainThreadHop() const;

    bool armFollowMonitorIfNeeded();
    void applyFollowedDefault(const std::string& uid);
    void refreshFollowCaption(bool observedValid, bool observedIsWexlo);

    void beginEpisode(const std::string& targetUID, const std::string& statusText, bool deferFirstAttempt,
                      const std::string& triggerDescription, bool awaitsVirtualDevices = false);
    void continueEpisode(const DeviceFailure& failure);
    void armArrivalWatches(const std::string& targetUID);
    void arrivalReported();
    void scheduleBackoff();
    std::vector<std::string> recoveryCandidates(const RecoveryEpisode& episode) const;
    void evaluateRecovery();
    void attemptRecoveryStart();
    void beginSettling();
    void switchToHigherCandidateDuringSettling();
    void retargetEpisode(const std::string& uid);
    bool isConfirmedAbsent(const std::string& uid) const;
    std::vector<std::string> historyFilteredTo(const std::vector<std::string>& allowed) const;
    std::string episodeLine(const std::string& text) const;

    void setIsRunning(bool running);
    void setSuppressionEnabled(bool enabled);
    void setSelectedUID(const std::optional<std::string>& uid);
    void publishDevices(const std::vector<AudioDeviceInfo>& previous);
    void setStats(std::optional<PipelineStats::Snapshot> stats);
    void setStatus(std::optional<std::string> status);
    void setLatencyText(std::optional<std::string> text);

    const RouteTraits& traits_;
    Dependencies deps_;
    // Weak references of timers and hops point at this token; it dies with the controller.
    std::shared_ptr<RouteController*> lifeToken_;
    // Policy, selected, followed and listed devices, and what is stored about them.
    RouteDeviceSelection selection_;

    bool isRunning_ = false;
    bool suppressionEnabled_ = true;
    EngineKind engine_ = EngineKind::rnnoise;
    std::optional<PipelineStats::Snapshot> stats_;
    std::optional<std::string> status_;
    std::optional<std::string> latencyText_;
    std::optional<std::string> followCaption_;

    std::unique_ptr<Pipeline> pipeline_;
    int64_t pipelineGeneration_ = 0;
    uint64_t stateRevision_ = 0;
    std::optional<EngineKind> appliedEngine_;
    ScheduledTask statsTimer_;
    bool statsPublicationEnabled_ = false;
    int64_t replacedSamplesLogged_ = 0;  // of the running pipeline, as last written to the log
    int64_t publishedPrimingFrames_ = 0;  // what the latency text was computed with
    std::unique_ptr<SystemDefaultWatching> defaultMonitor_;
    bool maintenanceStopped_ = false;
    std::optional<RecoveryEpisode> episode_;
    int64_t episodeCounter_ = 0;
    uint64_t recoveryGeneration_ = 0;
    ScheduledTask recoveryTask_;
    std::vector<std::unique_ptr<ArrivalWatching>> arrivalWatches_;
    int64_t rateChangeCount_ = 0;
    int64_t autoRebuildCount_ = 0;
};

}  // namespace wexlo
