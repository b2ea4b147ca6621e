#include "NCBarKit/Routes/RouteController.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <exception>

#include "AudioHAL/Precondition.h"
#include "NCBarKit/Routes/RecoveryBackoff.h"
#include "NCCore/Devices/VirtualAppIO.h"
#include "NCCore/Pipeline/LatencyEstimate.h"

namespace wexlo {

namespace {

constexpr const char* kDeviceErrorPrefix = "Stopped due to a device error: ";
constexpr const char* kRateChangedSuffix = " Retrying automatically after the sample rate stabilizes.";
constexpr const char* kDisappearedSuffix =
    " It resumes automatically when the device is reconnected. Selecting another device resumes immediately.";
constexpr const char* kRetryingSuffix = " Retrying automatically.";
constexpr const char* kVirtualDevicesSuffix = " It resumes automatically when the Wexlo virtual devices are back.";
constexpr const char* kVirtualDevicesAfterMaintenance =
    "Wexlo App IO did not come back after the driver operation.";
constexpr const char* kAppIOMissingText =
    "Wexlo App IO was not found (the driver is not installed or is outdated). Install or reinstall the driver "
    "from \"Virtual Devices (Driver)\" in this menu.";
constexpr const char* kConverterFailureText =
    "Stopped because real-time sample-rate conversion failed. Click \"Retry\".";
constexpr auto kStatsInterval = std::chrono::milliseconds(1000);

bool contains(const std::vector<std::string>& list, const std::string& value) {
    return std::find(list.begin(), list.end(), value) != list.end();
}

const AudioDeviceInfo* findDevice(const std::vector<AudioDeviceInfo>& devices, const std::string& uid) {
    for (const AudioDeviceInfo& device : devices) {
        if (device.uid == uid) return &device;
    }
    return nullptr;
}

std::string kindName(DeviceFailure::Kind kind) {
    return kind == DeviceFailure::Kind::sampleRateChanged ? "sampleRateChanged" : "disappeared";
}

std::string formatted(const char* format, double value) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, format, value);
    return buffer;
}

}  // namespace

namespace {

RouteController::Dependencies checked(RouteController::Dependencies deps) {
    WEXLO_PRECONDITION(deps.defaults && deps.deviceProvider && deps.pipelineFactory && deps.arrivalFactory &&
                           deps.disappearanceConfirmed && deps.absenceConfirmed && deps.virtualDevicesPresent &&
                           deps.recoverySleep &&
                           deps.recoveryJitter && deps.diagnosticLog && deps.scheduler && deps.mainQueue,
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
    selection_.observe(
        [this] {
            ++stateRevision_;
            propertyChanged(Property::selectionPolicy);
        },
        [this] { propertyChanged(Property::migrationNotice); });
    suppressionEnabled_ = deps_.defaults->boolValue(traits_.suppressKey).value_or(true);
    selection_.migratePolicyIfNeeded();
    refreshDevices();
}

RouteController::~RouteController() {
    lifeToken_.reset();
    recoveryTask_.cancel();
    statsTimer_.cancel();
    for (auto& watch : arrivalWatches_) watch->stop();
    if (defaultMonitor_) defaultMonitor_->stop();
    if (pipeline_) pipeline_->stop();
}

// ---------------------------------------------------------------------------------------------
// Small helpers

bool RouteController::following() const { return selection_.isFollowing(); }

void RouteController::log(const std::string& message) const { deps_.diagnosticLog(message); }

bool RouteController::isListed(const std::string& uid) const { return findDevice(devices(), uid) != nullptr; }

std::string RouteController::episodeLine(const std::string& text) const {
    return "episode " + std::to_string(episode_ ? episode_->id : 0) + " " + text;
}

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
    if (pipeline_) {
        cancelRecoveryTimer();
        clearEpisode();
        disarmArrivalWatches();
        tearDownPipeline();
        start();
    }
}

void RouteController::setEngine(EngineKind engine) {
    if (engine_ == engine) return;
    engine_ = engine;
    ++stateRevision_;
    propertyChanged(Property::engine);
    if (pipeline_) {
        cancelRecoveryTimer();
        clearEpisode();
        disarmArrivalWatches();
        tearDownPipeline();
        start();
    }
}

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

void RouteController::setMaintenanceStopped(bool stopped) {
    if (maintenanceStopped_ == stopped) return;
    maintenanceStopped_ = stopped;
    ++stateRevision_;
}

void RouteController::setEpisode(std::optional<RecoveryEpisode> episode) {
    const bool changedPresence = episode_.has_value() != episode.has_value();
    episode_ = std::move(episode);
    if (changedPresence) ++stateRevision_;
}


QString RouteController::engineValue() const {
    const std::string_view raw = rawValue(engine_);
    return QString::fromUtf8(raw.data(), static_cast<qsizetype>(raw.size()));
}

void RouteController::setEngineValue(const QString& engine) {
    if (auto kind = engineKindFromRawValue(engine.toStdString())) setEngine(*kind);
}

QString RouteController::selectionPolicyValue() const {
    const std::string_view raw = rawValue(selectionPolicy());
    return QString::fromUtf8(raw.data(), static_cast<qsizetype>(raw.size()));
}

// ---------------------------------------------------------------------------------------------
// Selection

void RouteController::select(const std::optional<DevicePickerSelection>& selection) {
    RouteDeviceSelection::select(
        selection, [this](const std::optional<std::string>& uid) { selectDevice(uid); },
        [this] { selectFollowSystemDefault(); });
}

// ---------------------------------------------------------------------------------------------
// Pipeline lifecycle

bool RouteController::start() {
    if (pipeline_) return true;
    if (!selectedUID()) {
        reportStartFailure(traits_.noDeviceText, traits_.noDeviceReason);
        return false;
    }
    const RoutePipelineRequest request{*selectedUID(), engine_};
    std::unique_ptr<RoutePipeline> pipeline;
    try {
        pipeline = deps_.pipelineFactory(request);
        pipeline->setBypassed(!suppressionEnabled_);
        pipeline->stats()->setControlCounters(rateChangeCount_, autoRebuildCount_);
        const int64_t generation = ++pipelineGeneration_;
        ++stateRevision_;
        auto hop = mainThreadHop();
        RouteController* self = this;
        pipeline->start([hop, self, generation](const DeviceFailure& failure) {
            hop([self, generation, failure] { self->deliverFailure(generation, failure); });
        });
    } catch (const std::exception& error) {
        pipeline.reset();
        if (traits_.isVirtualDeviceMissing(error)) {
            reportStartFailure(kAppIOMissingText, "virtual-device-missing");
        } else {
            reportStartFailure(std::string("Failed to start: ") + error.what(), "unexpected-error");
        }
        return false;
    }
    pipeline_ = std::move(pipeline);
    replacedSamplesLogged_ = 0;
    appliedEngine_ = engine_;
    setIsRunning(true);
    std::string warnings;
    for (const std::string& warning : pipeline_->warnings()) {
        warnings += (warnings.empty() ? "" : "\n") + warning;
    }
    setStatus(warnings.empty() ? std::nullopt : std::optional<std::string>(warnings));
    if (traits_.publishesLatency) publishLatency();
    std::weak_ptr<RouteController*> weak = lifeToken_;
    statsTimer_ = deps_.scheduler->every(kStatsInterval, [weak] {
        if (auto token = weak.lock()) (*token)->pollStatistics();
    });
    std::string device = "device unavailable";
    if (const AudioDeviceInfo* info = findDevice(devices(), *selectedUID())) {
        device = "device-id " + std::to_string(info->id) + ", native-rate " +
                 formatted("%.0f", std::round(info->nominalSampleRate)) + " Hz";
    }
    log("pipeline started: " + device + ", engine " + std::string(rawValue(engine_)) + ", bypass " +
        (pipeline_->isBypassed() ? "true" : "false"));
    return true;
}

void RouteController::publishLatency() {
    publishedPrimingFrames_ = pipeline_->primingFrames();
    const LatencyEstimate estimate(pipeline_->engineLatencySamples(), publishedPrimingFrames_,
                                   pipeline_->inputDeviceBufferFrames(), pipeline_->outputDeviceBufferFrames(),
                                   pipeline_->usesProcessingThread(), pipeline_->inputConfiguredSampleRate(),
                                   pipeline_->outputConfiguredSampleRate(),
                                   pipeline_->converterLatencyMilliseconds());
    setLatencyText(formatted("Added latency ~%.0f ms (estimated)", estimate.totalMs()));
}

void RouteController::deliverFailure(int64_t generation, const DeviceFailure& failure) {
    if (generation != pipelineGeneration_ || !pipeline_) return;
    handleDeviceFailure(failure);
}

void RouteController::reportStartFailure(const std::string& message, const std::string& diagnosticReason) {
    log("pipeline start failed: " + diagnosticReason);
    if (episode_) {
        setStatus(message + kRetryingSuffix);
        return;
    }
    const auto preferred = preferredUID();
    if (following() && preferred) {
        beginEpisode(*preferred, message + kRetryingSuffix, true,
                     "start failure (policy: " + std::string(rawValue(selectionPolicy())) + ")");
        return;
    }
    fail(message);
}

void RouteController::fail(const std::string& message) {
    disarmFollowMonitor();
    setFollowCaption(std::nullopt);
    cancelRecoveryTimer();
    clearEpisode();
    disarmArrivalWatches();
    tearDownPipeline();
    setStatus(message);
}

void RouteController::tearDownPipeline() {
    statsTimer_.cancel();
    const bool stopped = pipeline_ != nullptr;
    if (pipeline_) {
        pipeline_->stop();
        pipeline_.reset();
    }
    appliedEngine_.reset();
    setIsRunning(false);
    setStats(std::nullopt);
    if (traits_.publishesLatency) setLatencyText(std::nullopt);
    if (stopped) log("pipeline stopped");
}

void RouteController::startIfNeeded() {
    if (maintenanceStopped_) {
        if (deps_.systemDefaultProvider) return;
        setMaintenanceStopped(false);
    }
    armFollowMonitorIfNeeded();
    if (pipeline_ || episode_) return;
    if (following() && !preferredUID()) return;
    start();
}

void RouteController::retry() {
    if (maintenanceStopped_) {
        if (deps_.systemDefaultProvider) return;
        setMaintenanceStopped(false);
    }
    const bool hadPipeline = pipeline_ != nullptr;
    armFollowMonitorIfNeeded();
    if (!episode_ || pipeline_) {
        if (!hadPipeline && pipeline_) return;
        cancelRecoveryTimer();
        clearEpisode();
        disarmArrivalWatches();
        refreshDevices();
        startIfNeeded();
        return;
    }
    log(episodeLine("manual re-evaluate"));
    cancelRecoveryTimer();
    if (arrivalWatches_.empty()) armArrivalWatches(episode_->targetUID);
    episode_->phase = RecoveryEpisode::Phase::waiting;
    evaluateRecovery();
}

void RouteController::stop() {
    disarmFollowMonitor();
    setFollowCaption(std::nullopt);
    cancelRecoveryTimer();
    clearEpisode();
    disarmArrivalWatches();
    tearDownPipeline();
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

    if (pipeline_ && selectedUID() && !isListed(*selectedUID())) {
        const std::string uid = *selectedUID();
        if (deps_.disappearanceConfirmed(uid, previousID)) {
            handleDeviceFailure(DeviceFailure{
                DeviceFailure::Kind::disappeared, uid,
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
    if (episode_ && !pipeline_) {
        setSelectedUID(episode_->targetUID);
        return;
    }
    std::optional<std::string> target;
    if (following()) {
        if (episode_ && pipeline_) return;
        target = preferredUID();
    } else {
        target = selection_.refreshedFixedSelection();
        if (episode_ && pipeline_ && target != selectedUID()) {
            log(episodeLine("continues: preferred reappeared during settling (refresh)"));
            tearDownPipeline();
            episode_->phase = RecoveryEpisode::Phase::waiting;
            evaluateRecovery();
            return;
        }
    }
    setSelectedUID(target);
}

void RouteController::selectDevice(const std::optional<std::string>& uid) {
    if (!following() && episode_ && !pipeline_ && uid == episode_->targetUID) return;
    const bool wasFollowing = following();
    selection_.rememberExplicitPick(uid);
    if (wasFollowing) {
        disarmFollowMonitor();
        setFollowCaption(std::nullopt);
    }
    setSelectedUID(uid);
    if (maintenanceStopped_) {
        cancelRecoveryTimer();
        clearEpisode();
        disarmArrivalWatches();
        return;
    }
    if (!episode_ && (!wasFollowing || pipeline_)) return;
    cancelRecoveryTimer();
    clearEpisode();
    disarmArrivalWatches();
    refreshDevices();
    startIfNeeded();
}

void RouteController::selectFollowSystemDefault() {
    if (!selection_.rememberFollowSystemDefault()) return;
    if (maintenanceStopped_) return;
    const bool wasArmed = defaultMonitor_ != nullptr;
    armFollowMonitorIfNeeded();
    if (wasArmed) reconcileSystemDefault();
    if (followedUID()) return;
    if (!pipeline_ && !episode_) return;
    cancelRecoveryTimer();
    clearEpisode();
    disarmArrivalWatches();
    tearDownPipeline();
    reconcileSystemDefault();
}

void RouteController::setSuppression(bool on) {
    setSuppressionEnabled(on);
    deps_.defaults->setBool(traits_.suppressKey, on);
    if (pipeline_) pipeline_->setBypassed(!on);
}

void RouteController::setStatsPublicationEnabled(bool enabled) {
    const bool wasEnabled = statsPublicationEnabled_;
    statsPublicationEnabled_ = enabled;
    if (!wasEnabled && enabled) pollStatistics();
}

void RouteController::pollStatistics() {
    if (!pipeline_) {
        setStats(std::nullopt);
        return;
    }
    const PipelineStats::Snapshot snapshot = pipeline_->stats()->snapshot();
    if (snapshot.replacedSamples > replacedSamplesLogged_) {
        log("pipeline replaced " + std::to_string(snapshot.replacedSamples - replacedSamplesLogged_) +
            " samples that were NaN, infinite or beyond \u00b116 (total " + std::to_string(snapshot.replacedSamples) +
            ")");
        replacedSamplesLogged_ = snapshot.replacedSamples;
    }
    if (snapshot.hasConverterError()) {
        fail(kConverterFailureText);
        return;
    }
    if (statsPublicationEnabled_) setStats(snapshot);
    // Underruns deepen the priming, and with it the delay.
    if (traits_.publishesLatency && pipeline_->primingFrames() != publishedPrimingFrames_) publishLatency();
}

// ---------------------------------------------------------------------------------------------
// Following the system default

bool RouteController::armFollowMonitorIfNeeded() {
    if (!following() || defaultMonitor_) return false;
    auto hop = mainThreadHop();
    RouteController* self = this;
    defaultMonitor_ = deps_.systemDefaultMonitorFactory([hop, self] {
        hop([self] {
            if (self->defaultMonitor_) self->reconcileSystemDefault();
        });
    });
    defaultMonitor_->start();
    reconcileSystemDefault();
    return true;
}

std::unique_ptr<SystemDefaultWatching> RouteController::watchSystemDefault(std::function<void()> onChange) const {
    if (!deps_.systemDefaultMonitorFactory) return nullptr;
    auto hop = mainThreadHop();
    return deps_.systemDefaultMonitorFactory([hop, onChange = std::move(onChange)] { hop(onChange); });
}

void RouteController::disarmFollowMonitor() {
    if (defaultMonitor_) {
        defaultMonitor_->stop();
        defaultMonitor_.reset();
    }
    selection_.setFollowedUID(std::nullopt);
}

void RouteController::noteSystemDefaultChanged() {
    if (defaultMonitor_) reconcileSystemDefault();
}

void RouteController::reconcileSystemDefault() {
    if (!following()) return;
    const auto current = deps_.systemDefaultProvider();
    if (RouteDeviceSelection::isUsableDefault(current)) {
        selection_.completePendingMigration();
        if (followedUID() != current) {
            selection_.setFollowedUID(current);
            applyFollowedDefault(*current);
        }
        setFollowCaption(std::nullopt);
        return;
    }
    refreshFollowCaption(false, current.has_value());
    if (!pipeline_ && !episode_ && !preferredUID()) {
        setStatus(current ? traits_.virtualDefaultText : traits_.unreadableDefaultText);
    }
}

void RouteController::applyFollowedDefault(const std::string& uid) {
    if (episode_) {
        retargetEpisode(uid);
        return;
    }
    if (!pipeline_) {
        setSelectedUID(uid);
        startIfNeeded();
        return;
    }
    if (selectedUID() == uid) return;
    tearDownPipeline();
    setSelectedUID(uid);
    start();
}

void RouteController::refreshFollowCaption(bool observedValid, bool observedIsWexlo) {
    if (following() && !observedValid && pipeline_ && selectedUID()) {
        const std::string name = deviceName(*selectedUID()).value_or(*selectedUID());
        const char* reason = observedIsWexlo ? "the system default is a Wexlo virtual device"
                                             : "the system default is currently unreadable";
        setFollowCaption("Still using \"" + name + "\" \u2014 " + reason + ".");
    } else {
        setFollowCaption(std::nullopt);
    }
}

// ---------------------------------------------------------------------------------------------
// Recovery episodes

void RouteController::handleDeviceFailure(const DeviceFailure& failure) {
    const bool rateChanged = failure.kind == DeviceFailure::Kind::sampleRateChanged;
    if (rateChanged) ++rateChangeCount_;
    if (episode_) {
        continueEpisode(failure);
        return;
    }
    const std::string prefix = kDeviceErrorPrefix + failure.message;
    if (rateChanged) {
        if (selectedUID()) {
            beginEpisode(*selectedUID(), prefix + kRateChangedSuffix, true, "sampleRateChanged");
        } else {
            fail(prefix);
        }
        return;
    }
    const auto preferred = preferredUID();
    const bool selectedLost = selectedUID() && failure.deviceUID == *selectedUID();
    if (selectedLost && deps_.virtualDevicesPresent()) {
        if (preferred) {
            beginEpisode(*preferred, prefix + kDisappearedSuffix, false, "disappeared");
        } else {
            fail(prefix);
        }
        return;
    }
    // Another device of the pipeline went, or everything went with the server: the route's own
    // device is still the one it wants once the driver's devices are back.
    const std::optional<std::string> target = selectedLost && preferred ? preferred : selectedUID();
    if (!target) {
        fail(prefix);
        return;
    }
    beginEpisode(*target, prefix + kVirtualDevicesSuffix, false, "virtual devices lost", true);
}

void RouteController::resumeWhenVirtualDevicesReturn() {
    if (deps_.virtualDevicesPresent()) {
        retry();
        return;
    }
    if (maintenanceStopped_) {
        if (deps_.systemDefaultProvider) return;
        setMaintenanceStopped(false);
    }
    const std::string status =
        std::string(kDeviceErrorPrefix) + kVirtualDevicesAfterMaintenance + kVirtualDevicesSuffix;
    if (episode_) {
        log(episodeLine("waits for the virtual devices"));
        cancelRecoveryTimer();
        episode_->awaitsVirtualDevices = true;
        episode_->phase = RecoveryEpisode::Phase::waiting;
        disarmArrivalWatches();
        armArrivalWatches(episode_->targetUID);
        setStatus(status);
    } else {
        const std::optional<std::string> target = preferredUID() ? preferredUID() : selectedUID();
        if (!target) {
            retry();
            return;
        }
        beginEpisode(*target, status, false, "virtual devices missing after maintenance", true);
    }
    armFollowMonitorIfNeeded();
}

void RouteController::beginEpisode(const std::string& targetUID, const std::string& statusText,
                                   bool deferFirstAttempt, const std::string& triggerDescription,
                                   bool awaitsVirtualDevices) {
    tearDownPipeline();
    RecoveryEpisode episode;
    episode.id = ++episodeCounter_;
    episode.targetUID = targetUID;
    if (!following()) {
        const std::vector<AudioDeviceInfo> fresh = traits_.selection.deviceFilter(deps_.deviceProvider());
        for (const std::string& uid : deviceHistory()) {
            if (uid == targetUID) continue;
            const bool selected = selectedUID() && uid == *selectedUID();
            bool confirmedAbsent = false;
            if (!selected && findDevice(fresh, uid) == nullptr) {
                confirmedAbsent = deps_.absenceConfirmed(uid, selection_.lastKnownID(uid));
            }
            // A device that is present but was not chosen is never switched to by itself.
            if (selected || confirmedAbsent) episode.autoSwitchUIDs.push_back(uid);
        }
    }
    episode.awaitsVirtualDevices = awaitsVirtualDevices;
    setEpisode(std::move(episode));
    setStatus(statusText);
    log(episodeLine("began: " + triggerDescription));
    armArrivalWatches(targetUID);
    if (deferFirstAttempt) scheduleBackoff();
}

void RouteController::continueEpisode(const DeviceFailure& failure) {
    const bool selectedLost = selectedUID() && failure.deviceUID == *selectedUID();
    tearDownPipeline();
    const bool rateChanged = failure.kind == DeviceFailure::Kind::sampleRateChanged;
    const bool virtualLoss = !rateChanged && (!selectedLost || !deps_.virtualDevicesPresent());
    const char* suffix = rateChanged ? kRateChangedSuffix : virtualLoss ? kVirtualDevicesSuffix : kDisappearedSuffix;
    if (virtualLoss && !episode_->awaitsVirtualDevices) {
        episode_->awaitsVirtualDevices = true;
        disarmArrivalWatches();
        armArrivalWatches(episode_->targetUID);
    }
    const auto preferred = preferredUID();
    if (!rateChanged && failure.deviceUID == episode_->targetUID && preferred && *preferred != episode_->targetUID) {
        const std::string oldTarget = episode_->targetUID;
        episode_->targetUID = *preferred;
        if (!following()) {
            std::vector<std::string> allowed = episode_->autoSwitchUIDs;
            allowed.push_back(oldTarget);
            episode_->autoSwitchUIDs = historyFilteredTo(allowed);
        }
        disarmArrivalWatches();
        armArrivalWatches(*preferred);
    }
    setStatus(kDeviceErrorPrefix + failure.message + suffix);
    log(episodeLine("continues: " + kindName(failure.kind)));
    scheduleBackoff();
}

std::vector<std::string> RouteController::historyFilteredTo(const std::vector<std::string>& allowed) const {
    std::vector<std::string> filtered;
    for (const std::string& uid : deviceHistory()) {
        if (contains(allowed, uid)) filtered.push_back(uid);
    }
    return filtered;
}

void RouteController::armArrivalWatches(const std::string& targetUID) {
    std::vector<std::string> uids{targetUID};
    const auto preferred = preferredUID();
    if (preferred && *preferred != targetUID) uids.push_back(*preferred);
    if (!following() && episode_) {
        for (const std::string& uid : episode_->autoSwitchUIDs) {
            if (!contains(uids, uid)) uids.push_back(uid);
        }
    }
    const std::string appIO(VirtualAppIO::preferredUID);
    if (episode_ && episode_->awaitsVirtualDevices && !contains(uids, appIO)) uids.push_back(appIO);
    auto hop = mainThreadHop();
    RouteController* self = this;
    for (const std::string& uid : uids) {
        auto watch = deps_.arrivalFactory(uid, [hop, self] { hop([self] { self->arrivalReported(); }); });
        watch->start();
        arrivalWatches_.push_back(std::move(watch));
    }
}

void RouteController::disarmArrivalWatches() {
    auto watches = std::move(arrivalWatches_);
    arrivalWatches_.clear();
    for (auto& watch : watches) watch->stop();
}

void RouteController::arrivalReported() {
    if (!episode_) return;
    if (following() || episode_->phase != RecoveryEpisode::Phase::settling) {
        // An arrival does not cut a running back-off short.
        if (episode_->phase == RecoveryEpisode::Phase::waiting && !pipeline_) evaluateRecovery();
        return;
    }
    if (pipeline_) {
        refreshDevices();
        switchToHigherCandidateDuringSettling();
    }
}

void RouteController::scheduleBackoff() {
    const double delay = RecoveryBackoff::delay(deps_.recoveryBackoffs, episode_->backoffStep, deps_.recoveryJitter());
    ++episode_->backoffStep;
    episode_->phase = RecoveryEpisode::Phase::backingOff;
    log(episodeLine("next attempt in " + formatted("%.1f", delay) + "s"));
    cancelRecoveryTimer();
    const uint64_t generation = recoveryGeneration_;
    std::weak_ptr<RouteController*> weak = lifeToken_;
    recoveryTask_ = deps_.recoverySleep(delay, [weak, generation] {
        auto token = weak.lock();
        if (!token) return;
        RouteController* self = *token;
        if (generation != self->recoveryGeneration_ || !self->episode_ || self->pipeline_) return;
        self->recoveryTask_ = ScheduledTask();
        self->episode_->phase = RecoveryEpisode::Phase::waiting;
        self->evaluateRecovery();
    });
}

void RouteController::cancelRecoveryTimer() {
    ++recoveryGeneration_;
    recoveryTask_.cancel();
}

std::vector<std::string> RouteController::recoveryCandidates(const RecoveryEpisode& episode) const {
    std::vector<std::string> candidates;
    if (auto preferred = preferredUID()) candidates.push_back(*preferred);
    if (followSelectionAvailable() && selectionPolicy() == DeviceSelectionPolicy::followSystemDefault) {
        return candidates;
    }
    if (followSelectionAvailable() && selectionPolicy() == DeviceSelectionPolicy::followMigrationPending) {
        candidates.push_back(episode.targetUID);
        return candidates;
    }
    // A device whose start failed left the auto-switch set, but stays allowed: it is retried
    // after the others, not given up.
    std::vector<std::string> allowed = episode.autoSwitchUIDs;
    allowed.insert(allowed.end(), episode.failedStartUIDs.begin(), episode.failedStartUIDs.end());
    allowed.push_back(episode.targetUID);
    for (const std::string& uid : deviceHistory()) {
        if (contains(allowed, uid) && !contains(episode.failedStartUIDs, uid)) candidates.push_back(uid);
    }
    candidates.push_back(episode.targetUID);
    for (const std::string& uid : episode.failedStartUIDs) {
        if (contains(allowed, uid)) candidates.push_back(uid);
    }
    return candidates;
}

void RouteController::evaluateRecovery() {
    if (!episode_ || pipeline_) return;
    if (episode_->awaitsVirtualDevices && !deps_.virtualDevicesPresent()) {
        episode_->phase = RecoveryEpisode::Phase::waiting;
        return;
    }
    if (following()) {
        reconcileSystemDefault();
        if (!episode_ || pipeline_ || episode_->phase != RecoveryEpisode::Phase::waiting) return;
    }
    const RecoveryEpisode copy = *episode_;
    refreshDevices();
    if (!episode_ || pipeline_) return;
    for (const std::string& candidate : recoveryCandidates(copy)) {
        if (isListed(candidate)) {
            setSelectedUID(candidate);
            attemptRecoveryStart();
            return;
        }
    }
    episode_->phase = RecoveryEpisode::Phase::waiting;
}

bool RouteController::isConfirmedAbsent(const std::string& uid) const {
    if (isListed(uid)) return false;
    return deps_.absenceConfirmed(uid, selection_.lastKnownID(uid));
}

void RouteController::attemptRecoveryStart() {
    ++episode_->startAttempts;
    if (start()) {
        if (!following() && selectedUID() && *selectedUID() != episode_->targetUID) {
            const std::string oldTarget = episode_->targetUID;
            const std::string started = *selectedUID();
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
        pipeline_->stats()->incrementAutoRebuilds();
        log(episodeLine("start succeeded (attempt " + std::to_string(episode_->startAttempts) + "); settling"));
        beginSettling();
        return;
    }
    if (!episode_) return;
    const auto preferred = preferredUID();
    if (selectedUID() && *selectedUID() != episode_->targetUID && (!preferred || *preferred != *selectedUID())) {
        auto& autoSwitch = episode_->autoSwitchUIDs;
        autoSwitch.erase(std::remove(autoSwitch.begin(), autoSwitch.end(), *selectedUID()), autoSwitch.end());
        episode_->failedStartUIDs.push_back(*selectedUID());
    }
    scheduleBackoff();
}

void RouteController::beginSettling() {
    episode_->phase = RecoveryEpisode::Phase::settling;
    cancelRecoveryTimer();
    const uint64_t generation = recoveryGeneration_;
    std::weak_ptr<RouteController*> weak = lifeToken_;
    recoveryTask_ = deps_.recoverySleep(deps_.settlingPeriod, [weak, generation] {
        auto token = weak.lock();
        if (!token) return;
        RouteController* self = *token;
        if (generation != self->recoveryGeneration_ || !self->episode_ ||
            self->episode_->phase != RecoveryEpisode::Phase::settling || !self->pipeline_) {
            return;
        }
        self->log(self->episodeLine("settled (attempts: " + std::to_string(self->episode_->startAttempts) + ")"));
        self->cancelRecoveryTimer();
        self->clearEpisode();
        self->disarmArrivalWatches();
    });
}

void RouteController::switchToHigherCandidateDuringSettling() {
    if (following() || !episode_ || episode_->phase != RecoveryEpisode::Phase::settling || !pipeline_) return;
    std::optional<std::string> best;
    for (const std::string& candidate : recoveryCandidates(*episode_)) {
        if (isListed(candidate)) {
            best = candidate;
            break;
        }
    }
    if (!best || best == selectedUID()) return;
    log(episodeLine("continues: higher candidate appeared during settling"));
    tearDownPipeline();
    episode_->phase = RecoveryEpisode::Phase::waiting;
    evaluateRecovery();
}

void RouteController::retargetEpisode(const std::string& uid) {
    if (uid == episode_->targetUID) {
        if (episode_->phase == RecoveryEpisode::Phase::waiting && !pipeline_) evaluateRecovery();
        return;
    }
    log(episodeLine("retargets (system default changed)"));
    tearDownPipeline();
    cancelRecoveryTimer();
    episode_->targetUID = uid;
    episode_->backoffStep = 0;
    episode_->phase = RecoveryEpisode::Phase::waiting;
    disarmArrivalWatches();
    armArrivalWatches(uid);
    evaluateRecovery();
}

// ---------------------------------------------------------------------------------------------
// Maintenance

void RouteController::suspendForMaintenance(const std::string& reason) {
    setMaintenanceStopped(true);
    disarmFollowMonitor();
    setFollowCaption(std::nullopt);
    if (!episode_) {
        stopForMaintenance(reason);
        return;
    }
    log(episodeLine("suspended for maintenance"));
    cancelRecoveryTimer();
    disarmArrivalWatches();
    episode_->phase = RecoveryEpisode::Phase::suspended;
    if (pipeline_) setStatus(reason);
    tearDownPipeline();
}

void RouteController::stopForMaintenance(const std::string& reason) {
    stopForMaintenanceKeepingStatus();
    setStatus(reason);
}

void RouteController::stopForMaintenanceKeepingStatus() {
    setMaintenanceStopped(true);
    disarmFollowMonitor();
    setFollowCaption(std::nullopt);
    cancelRecoveryTimer();
    clearEpisode();
    disarmArrivalWatches();
    tearDownPipeline();
}

void RouteController::noteMaintenanceEnded() {
    setMaintenanceStopped(false);
    rememberDevices(traits_.selection.deviceFilter(deps_.deviceProvider()));
}

// ---------------------------------------------------------------------------------------------
// Measurement

RuntimePipelineSnapshot RouteController::runtimeSnapshot() const {
    RuntimePipelineSnapshot snapshot;
    snapshot.stateRevision = stateRevision_;
    snapshot.pipelineGeneration = pipelineGeneration_;
    snapshot.isRunning = isRunning_;
    snapshot.isRecovering = episode_.has_value();
    snapshot.maintenanceStopped = maintenanceStopped_;
    snapshot.desired = {std::string(rawValue(engine_)), suppressionEnabled_, selectedUID(),
                        std::string(rawValue(selectionPolicy()))};
    if (pipeline_ && appliedEngine_) {
        RuntimePipelineSnapshot::Actual actual;
        actual.engine = std::string(rawValue(*appliedEngine_));
        actual.engineName = pipeline_->engineName();
        actual.inputDeviceUID = pipeline_->inputDevice().uid;
        actual.outputDeviceUID = pipeline_->outputDevice().uid;
        actual.isBypassed = pipeline_->isBypassed();
        actual.usesProcessingThread = pipeline_->usesProcessingThread();
        actual.processingThreadID = pipeline_->processingThreadID();
        actual.engineLatencySamples = pipeline_->engineLatencySamples();
        actual.inputConfiguredSampleRate = pipeline_->inputConfiguredSampleRate();
        actual.outputConfiguredSampleRate = pipeline_->outputConfiguredSampleRate();
        actual.inputDeviceBufferFrames = pipeline_->inputDeviceBufferFrames();
        actual.outputDeviceBufferFrames = pipeline_->outputDeviceBufferFrames();
        actual.converterLatencyMilliseconds = pipeline_->converterLatencyMilliseconds();
        actual.primingFrames = pipeline_->primingFrames();
        snapshot.actual = actual;
        const PipelineStats::Snapshot s = pipeline_->stats()->snapshot();
        RuntimePipelineSnapshot::Stats& stats = snapshot.stats.emplace();
#define WEXLO_MEASURE_COUNTER(name, measuredName, initial) stats.measuredName = s.name;
        WEXLO_PIPELINE_COUNTERS(WEXLO_MEASURE_COUNTER)
#undef WEXLO_MEASURE_COUNTER
    }
    return snapshot;
}

}  // namespace wexlo
