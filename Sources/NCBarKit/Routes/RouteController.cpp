#include "NCBarKit/Routes/RouteController.h"

#include <algorithm>
#include <cstdio>

#include "AudioHAL/Precondition.h"

namespace wexlo {

namespace {

RouteController::Dependencies checked(RouteController::Dependencies deps) {
    WEXLO_PRECONDITION(deps.defaults && deps.deviceProvider && deps.pipelineFactory && deps.arrivalFactory &&
                           deps.disappearanceConfirmed && deps.absenceConfirmed && deps.virtualDevicesPresent &&
                           deps.recoverySleep && deps.recoveryJitter && deps.diagnosticLog && deps.scheduler &&
                           deps.mainQueue,
                       "a route controller needs all of its dependencies");
    WEXLO_PRECONDITION(!deps.recoveryBackoffs.empty(), "the recovery back-off table must not be empty");
    WEXLO_PRECONDITION(!deps.systemDefaultProvider || deps.systemDefaultMonitorFactory,
                       "following the system default needs a monitor factory");
    return deps;
}

}  // namespace

RouteController::RouteController(const RouteTraits& traits, Dependencies dependencies)
    : traits_(traits),
      deps_(checked(std::move(dependencies))),
      lifeToken_(std::make_shared<RouteController*>(this)),
      selection_(traits.selection, *deps_.defaults, deps_.systemDefaultProvider) {
    // The observers are registered before the migration below, so a policy change reported by it
    // is counted in the state revision.
    selection_.observe(
        [this] {
            ++stateRevision_;
            propertyChanged(Property::selectionPolicy);
        },
        [this] { propertyChanged(Property::migrationNotice); });
    // With no stored choice, suppression starts switched on.
    suppressionEnabled_ = deps_.defaults->boolValue(traits_.suppressKey).value_or(true);
    selection_.migratePolicyIfNeeded();
    // No pipeline exists yet, so this settles the initial selection without starting anything.
    refreshDevices();
}

RouteController::~RouteController() {
    lifeToken_.reset();
    recovery_.cancelTask();
    lifecycle_.cancelStatsTimer();
    recovery_.stopArrivalWatches();
    follower_.stopMonitor();
    lifecycle_.stopPipeline();
}

// ---------------------------------------------------------------------------------------------
// Small helpers

bool RouteController::following() const { return selection_.isFollowing(); }

void RouteController::log(const std::string& message) const { deps_.diagnosticLog(message); }

bool RouteController::isListed(const std::string& uid) const { return findDevice(devices(), uid) != nullptr; }

const AudioDeviceInfo* RouteController::findDevice(const std::vector<AudioDeviceInfo>& devices,
                                                   const std::string& uid) {
    for (const AudioDeviceInfo& device : devices) {
        if (device.uid == uid) return &device;
    }
    return nullptr;
}

std::string RouteController::formatted(const char* format, double value) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, format, value);
    return buffer;
}

// Wraps work so that it runs later on the main queue. The token is tested when the work runs, not
// when it is posted, which is what lets callers capture a raw pointer to the controller in that
// work.
std::function<void(std::function<void()>)> RouteController::mainThreadHop() const {
    std::weak_ptr<RouteController*> weak = lifeToken_;
    std::shared_ptr<hal::DispatchQueue> queue = deps_.mainQueue;
    return [weak, queue](std::function<void()> work) {
        queue->async([weak, work = std::move(work)] {
            if (weak.lock()) work();
        });
    };
}

// ---------------------------------------------------------------------------------------------
// Property setters: each publishes a real change and counts the ones the state revision tracks.

void RouteController::setIsRunning(bool running) {
    if (isRunning_ == running) return;
    isRunning_ = running;
    ++stateRevision_;
    propertyChanged(Property::isRunning);
}

void RouteController::setSuppressionEnabled(bool enabled) {
    if (suppressionEnabled_ == enabled) return;
    suppressionEnabled_ = enabled;
    ++stateRevision_;
    propertyChanged(Property::suppressionEnabled);
}

void RouteController::setSelectedUID(const std::optional<std::string>& uid) {
    if (!selection_.setSelectedUID(uid)) return;
    ++stateRevision_;
    propertyChanged(Property::selectedUID);
    if (hasPipeline()) restartPipeline();
}

void RouteController::setEngine(EngineKind engine) {
    if (engine_ == engine) return;
    engine_ = engine;
    ++stateRevision_;
    propertyChanged(Property::engine);
    if (hasPipeline()) restartPipeline();
}

void RouteController::restartPipeline() {
    recovery_.end();
    lifecycle_.tearDown();
    lifecycle_.start();
}

// Takes the old list because the selection already holds the new one. The comparison is by
// position, so the same devices in another order count as a change.
void RouteController::publishDevices(const std::vector<AudioDeviceInfo>& previous) {
    const auto& current = devices();
    const bool same = previous.size() == current.size() &&
                      std::equal(previous.begin(), previous.end(), current.begin(), [](const auto& a, const auto& b) {
                          return a.id == b.id && a.uid == b.uid && a.name == b.name &&
                                 a.inputChannels == b.inputChannels && a.outputChannels == b.outputChannels &&
                                 a.nominalSampleRate == b.nominalSampleRate;
                      });
    if (!same) propertyChanged(Property::devices);
}

void RouteController::setStats(std::optional<PipelineStats::Snapshot> stats) {
    if (stats_ == stats) return;
    stats_ = std::move(stats);
    propertyChanged(Property::stats);
}

void RouteController::setStatus(std::optional<std::string> status) {
    if (status_ == status) return;
    status_ = std::move(status);
    propertyChanged(Property::status);
}

void RouteController::setLatencyText(std::optional<std::string> text) {
    if (latencyText_ == text) return;
    latencyText_ = std::move(text);
    propertyChanged(Property::latencyText);
}

void RouteController::setFollowCaption(std::optional<std::string> caption) {
    if (followCaption_ == caption) return;
    followCaption_ = std::move(caption);
    propertyChanged(Property::followCaption);
}

// ---------------------------------------------------------------------------------------------
// Selection

void RouteController::select(const std::optional<DevicePickerSelection>& selection) {
    RouteDeviceSelection::select(
        selection, [this](const std::optional<std::string>& uid) { selectDevice(uid); },
        [this] { selectFollowSystemDefault(); });
}

// ---------------------------------------------------------------------------------------------
// Operations

void RouteController::fail(const std::string& message) {
    stop();
    setStatus(message);
}

void RouteController::startIfNeeded() {
    if (!recovery_.leaveMaintenanceStop()) return;
    follower_.armIfNeeded();
    if (hasPipeline() || isRecovering()) return;
    if (following() && !preferredUID()) return;
    lifecycle_.start();
}

void RouteController::retry() {
    if (!recovery_.leaveMaintenanceStop()) return;
    const bool hadPipeline = hasPipeline();
    follower_.armIfNeeded();
    if (!isRecovering() || hasPipeline()) {
        if (!hadPipeline && hasPipeline()) return;
        recovery_.end();
        refreshDevices();
        startIfNeeded();
        return;
    }
    recovery_.reevaluate();
}

void RouteController::stop() {
    follower_.disarm();
    setFollowCaption(std::nullopt);
    recovery_.end();
    lifecycle_.tearDown();
}

void RouteController::refreshDevices() {
    const std::vector<AudioDeviceInfo> previous = devices();
    const std::optional<std::string> previousSelection = selectedUID();
    const AudioDeviceInfo* previousDevice = previousSelection ? findDevice(previous, *previousSelection) : nullptr;
    const std::optional<std::string> previousName =
        previousDevice ? std::optional<std::string>(previousDevice->name) : std::nullopt;
    const std::optional<AudioDeviceID> previousID =
        previousDevice ? std::optional<AudioDeviceID>(previousDevice->id) : std::nullopt;

    selection_.listDevices(deps_.deviceProvider());
    publishDevices(previous);

    const std::optional<RecoveryEpisode>& episode = recovery_.episode();
    if (hasPipeline() && selectedUID() && !isListed(*selectedUID())) {
        const std::string uid = *selectedUID();
        if (deps_.disappearanceConfirmed(uid, previousID)) {
            handleDeviceFailure(DeviceFailure{DeviceFailure::Kind::disappeared, uid,
                                              "Device \"" + previousName.value_or(uid) +
                                                  "\" disappeared while running (observed while refreshing devices)."});
        } else {
            // A momentary gap in the system's list, not a removal.
            const std::vector<AudioDeviceInfo> gap = devices();
            selection_.restoreDevices(previous);
            publishDevices(gap);
        }
        return;
    }
    if (episode && !hasPipeline()) {
        setSelectedUID(episode->targetUID);
        return;
    }
    std::optional<std::string> target;
    if (following()) {
        if (episode && hasPipeline()) return;
        target = preferredUID();
    } else {
        target = selection_.refreshedFixedSelection();
        if (episode && hasPipeline() && target != selectedUID()) {
            recovery_.leaveSettling("preferred reappeared during settling (refresh)");
            return;
        }
    }
    setSelectedUID(target);
}

void RouteController::selectDevice(const std::optional<std::string>& uid) {
    if (!following() && isRecovering() && !hasPipeline() && uid == recovery_.episode()->targetUID) return;
    const bool wasFollowing = following();
    selection_.rememberExplicitPick(uid);
    if (wasFollowing) {
        follower_.disarm();
        setFollowCaption(std::nullopt);
    }
    setSelectedUID(uid);
    if (recovery_.maintenanceStopped()) {
        recovery_.end();
        return;
    }
    if (!isRecovering() && (!wasFollowing || hasPipeline())) return;
    recovery_.end();
    refreshDevices();
    startIfNeeded();
}

void RouteController::selectFollowSystemDefault() {
    if (!selection_.rememberFollowSystemDefault()) return;
    if (recovery_.maintenanceStopped()) return;
    const bool wasArmed = follower_.monitor() != nullptr;
    follower_.armIfNeeded();
    if (wasArmed) follower_.reconcile();
    if (followedUID()) return;
    if (!hasPipeline() && !isRecovering()) return;
    recovery_.end();
    lifecycle_.tearDown();
    follower_.reconcile();
}

void RouteController::setSuppression(bool on) {
    setSuppressionEnabled(on);
    deps_.defaults->setBool(traits_.suppressKey, on);
    if (Pipeline* pipeline = lifecycle_.pipeline()) pipeline->setBypassed(!on);
}

// ---------------------------------------------------------------------------------------------
// Measurement

RuntimePipelineSnapshot RouteController::runtimeSnapshot() const {
    RuntimePipelineSnapshot snapshot;
    snapshot.stateRevision = stateRevision_;
    snapshot.pipelineGeneration = lifecycle_.generation();
    snapshot.isRunning = isRunning_;
    snapshot.isRecovering = isRecovering();
    snapshot.maintenanceStopped = recovery_.maintenanceStopped();
    snapshot.desired = {std::string(rawValue(engine_)), suppressionEnabled_, selectedUID(),
                        std::string(rawValue(selectionPolicy()))};
    const Pipeline* pipeline = lifecycle_.pipeline();
    if (pipeline && lifecycle_.appliedEngine()) {
        const PipelineFacts facts = pipeline->facts();
        RuntimePipelineSnapshot::Actual actual;
        actual.engine = std::string(rawValue(*lifecycle_.appliedEngine()));
        actual.engineName = facts.engineName;
        actual.inputDeviceUID = facts.inputDevice.uid;
        actual.outputDeviceUID = facts.outputDevice.uid;
        actual.isBypassed = pipeline->isBypassed();
        actual.usesProcessingThread = facts.usesProcessingThread;
        actual.processingThreadID = facts.processingThreadID;
        actual.engineLatencySamples = facts.engineLatencySamples;
        actual.inputConfiguredSampleRate = facts.inputConfiguredSampleRate;
        actual.outputConfiguredSampleRate = facts.outputConfiguredSampleRate;
        actual.inputDeviceBufferFrames = facts.inputDeviceBufferFrames;
        actual.outputDeviceBufferFrames = facts.outputDeviceBufferFrames;
        actual.converterLatencyMilliseconds = facts.converterLatencyMilliseconds;
        actual.primingSamples = facts.primingSamples;
        snapshot.actual = actual;
        const PipelineStats::Snapshot s = pipeline->stats()->snapshot();
        RuntimePipelineSnapshot::Stats& stats = snapshot.stats.emplace();
#define WEXLO_MEASURE_COUNTER(name, measuredName, initial) stats.measuredName = s.name;
        WEXLO_PIPELINE_COUNTERS(WEXLO_MEASURE_COUNTER)
#undef WEXLO_MEASURE_COUNTER
    }
    return snapshot;
}

}  // namespace wexlo
