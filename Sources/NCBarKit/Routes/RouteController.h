#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "NCBarKit/Measurement/RuntimePipelineSnapshot.h"
#include "NCBarKit/Routes/RecoveryEpisode.h"
#include "NCBarKit/Routes/RouteDependencies.h"
#include "NCBarKit/Routes/RouteDeviceSelection.h"
#include "NCBarKit/Routes/RouteLifecycle.h"
#include "NCBarKit/Routes/RouteRecovery.h"
#include "NCBarKit/Routes/RouteTraits.h"
#include "NCBarKit/Routes/SystemDefaultFollower.h"
#include "NCCore/Devices/DeviceFailure.h"
#include "NCCore/Devices/SystemDefaultWatching.h"
#include "NCCore/Engines/EngineKind.h"
#include "NCCore/Realtime/PipelineStats.h"

namespace wexlo {

// One audio route kept running by itself: its observable state, the device list and selection,
// and the user's operations. The pipeline's lifecycle, following the system default and recovery
// (with maintenance pauses) are parts it owns, each in a class of its own. `SendController` and
// `RecvController` are this logic with their route's `RouteTraits` and pipeline; they publish
// its properties to the views.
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
    void noteSystemDefaultChanged() {
        if (follower_.monitor()) follower_.reconcile();
    }

    // Driver maintenance: pause (keeping a recovery episode for `retry()`), stop, and the end of
    // the window (which does not start audio).
    void suspendForMaintenance(const std::string& reason) { recovery_.suspendForMaintenance(reason); }
    void stopForMaintenance(const std::string& reason) { recovery_.stopForMaintenance(reason); }
    void stopForMaintenanceKeepingStatus() { recovery_.stopForMaintenanceKeepingStatus(); }
    void noteMaintenanceEnded() { recovery_.noteMaintenanceEnded(); }
    // After a driver operation whose devices did not come back in time: retries now when they
    // are there, else keeps the route recovering until they are, however long that takes.
    void resumeWhenVirtualDevicesReturn() { recovery_.resumeWhenVirtualDevicesReturn(); }

    bool isRecovering() const { return recovery_.episode().has_value(); }
    bool isFollowMonitorArmed() const { return follower_.monitor() != nullptr; }
    bool statsPublicationEnabled() const { return lifecycle_.statsPublicationEnabled(); }
    // Turning it on polls once at once.
    void setStatsPublicationEnabled(bool enabled) { lifecycle_.setStatsPublicationEnabled(enabled); }

    // --- Presentation of the device choice --------------------------------------------------
    std::optional<DevicePickerSelection> pickerSelection() const { return selection_.pickerSelection(); }
    bool followSelectionAvailable() const { return selection_.followSelectionAvailable(); }
    std::string systemDefaultRowLabel() const { return selection_.systemDefaultRowLabel(); }
    // A watch on the system default for views that show it, calling `onChange` on the main
    // thread; none when the route cannot follow. Not started.
    std::unique_ptr<SystemDefaultWatching> watchSystemDefault(std::function<void()> onChange) const {
        return follower_.watch(std::move(onChange));
    }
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
    std::shared_ptr<const LevelMeter> levels() const { return lifecycle_.levels(); }

    // --- Internals the application delegate drives (launch, termination, maintenance) -------
    // Stops and drops the system-default watch and forgets the followed default.
    void disarmFollowMonitor() { follower_.disarm(); }
    void setFollowCaption(std::optional<std::string> caption);
    // Invalidates and cancels the pending back-off or settling task.
    void cancelRecoveryTimer() { recovery_.cancelTimer(); }
    const std::optional<RecoveryEpisode>& episode() const { return recovery_.episode(); }
    // Ends the episode without the rest of recovery's clean-up (counts `stateRevision`).
    void clearEpisode() { recovery_.clearEpisode(); }
    void disarmArrivalWatches() { recovery_.disarmArrivalWatches(); }
    // Stops and drops the pipeline and its statistics timer.
    void tearDownPipeline() { lifecycle_.tearDown(); }
    // Records the names and IDs of `devices` for later display and absence checks.
    void rememberDevices(const std::vector<AudioDeviceInfo>& devices) { selection_.rememberDevices(devices); }
    const std::function<std::vector<AudioDeviceInfo>()>& deviceProvider() const { return deps_.deviceProvider; }
    bool maintenanceStopped() const { return recovery_.maintenanceStopped(); }
    void setMaintenanceStopped(bool stopped) { recovery_.setMaintenanceStopped(stopped); }
    // The system-default watch, present exactly while following is armed.
    SystemDefaultWatching* defaultMonitor() const { return follower_.monitor(); }
    // Reads the system default and follows it when it is usable.
    void reconcileSystemDefault() { follower_.reconcile(); }

    // --- Counters and measurement -----------------------------------------------------------
    uint64_t stateRevision() const { return stateRevision_; }
    int64_t pipelineGeneration() const { return lifecycle_.generation(); }
    std::optional<EngineKind> appliedEngine() const { return lifecycle_.appliedEngine(); }
    const std::optional<std::string>& followedUID() const { return selection_.followedUID(); }
    int64_t rateChangeCount() const { return recovery_.rateChangeCount(); }
    int64_t autoRebuildCount() const { return recovery_.autoRebuildCount(); }
    size_t arrivalWatchCount() const { return recovery_.arrivalWatchCount(); }
    RuntimePipelineSnapshot runtimeSnapshot() const;

    // The failure entry: a failure of the current pipeline, or a disappearance confirmed
    // during a refresh. Begins or continues a recovery episode, or fails the route.
    void handleDeviceFailure(const DeviceFailure& failure) { recovery_.handleDeviceFailure(failure); }

protected:
    // Called after every change of an observable property.
    virtual void propertyChanged(Property) {}

private:
    friend class RouteLifecycle;
    friend class RouteRecovery;
    friend class SystemDefaultFollower;

    bool following() const;  // a provider and a policy other than `fixed`
    bool hasPipeline() const { return lifecycle_.pipeline() != nullptr; }
    void fail(const std::string& message);
    void log(const std::string& message) const;
    bool isListed(const std::string& uid) const;
    std::function<void(std::function<void()>)> mainThreadHop() const;
    static const AudioDeviceInfo* findDevice(const std::vector<AudioDeviceInfo>& devices, const std::string& uid);
    static std::string formatted(const char* format, double value);
    // Ends recovery and starts the pipeline again with the current selection and engine.
    void restartPipeline();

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
    uint64_t stateRevision_ = 0;

    // Declared in this order so that they go in the reverse one: recovery's watches and timer,
    // the system-default watch, then the pipeline.
    RouteLifecycle lifecycle_{*this};
    SystemDefaultFollower follower_{*this};
    RouteRecovery recovery_{*this};
};

}  // namespace wexlo
