#include "NCBarKit/Route/RouteController.h"

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <exception>

#include "NCBarKit/Route/RecoveryBackoff.h"
#include "NCCore/Devices/WexloVirtualDevices.h"
#include "NCCore/Pipeline/LatencyEstimate.h"
#include "NCCore/Support/Precondition.h"

namespace wexlo {

namespace {

constexpr const char* kDeviceErrorPrefix = "Stopped due to a device error: ";
constexpr const char* kRateChangedSuffix = " Retrying automatically after the sample rate stabilizes.";
constexpr const char* kDisappearedSuffix =
    " It resumes automatically when the device is reconnected. Selecting another device resumes immediately.";
constexpr const char* kRetryingSuffix = " Retrying automatically.";
constexpr const char* kAppIOMissingText =
    "Wexlo App IO was not found (the driver is not installed or is outdated). Install or reinstall the driver "
    "from \"Virtual Devices (Driver)\" in this menu.";
constexpr const char* kConverterFailureText =
    "Stopped because real-time sample-rate conversion failed. Click \"Retry\".";
constexpr int kPrimingFrames = 3;
constexpr int64_t kRingCapacity = 48000;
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

RouteController::RouteController(const RouteTraits& traits, Dependencies dependencies)
    : traits_(traits), deps_(std::move(dependencies)), lifeToken_(std::make_shared<RouteController*>(this)) {
    WEXLO_PRECONDITION(deps_.defaults && deps_.deviceProvider && deps_.pipelineFactory && deps_.arrivalFactory &&
                           deps_.disappearanceConfirmed && deps_.absenceConfirmed && deps_.recoverySleep &&
                           deps_.recoveryJitter && deps_.diagnosticLog && deps_.scheduler && deps_.mainQueue,
                       "a route controller needs all of its dependencies");
    WEXLO_PRECONDITION(!deps_.recoveryBackoffs.empty(), "the recovery back-off table must not be empty");
    WEXLO_PRECONDITION(!deps_.systemDefaultProvider || deps_.systemDefaultMonitorFactory,
                       "following the system default needs a monitor factory");
    suppressionEnabled_ = deps_.defaults->boolValue(traits_.suppressKey).value_or(true);
    migratePolicyIfNeeded();
    refreshDevices();
}

RouteController::~RouteController() {
    lifeToken_.reset();
    if (recoveryTask_) recoveryTask_->cancel();
    if (statsTimer_) statsTimer_->cancel();
    for (auto& watch : arrivalWatches_) watch->stop();
    if (defaultMonitor_) defaultMonitor_->stop();
    if (pipeline_) pipeline_->stop();
}

// ---------------------------------------------------------------------------------------------
// Small helpers

bool RouteController::following() const {
    return deps_.systemDefaultProvider && selectionPolicy_ != DeviceSelectionPolicy::fixed;
}

void RouteController::log(const std::string& message) const { deps_.diagnosticLog(message); }

std::vector<AudioDeviceInfo> RouteController::listDevices() const { return traits_.deviceFilter(deps_.deviceProvider()); }

bool RouteController::isListed(const std::string& uid) const { return findDevice(devices_, uid) != nullptr; }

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
    if (selectedUID_ == uid) return;
    selectedUID_ = uid;
    ++stateRevision_;
    propertyChanged(Property::selectedUID);
    if (pipeline_) {
        cancelRecoveryTimer();
        endEpisode();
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
        endEpisode();
        disarmArrivalWatches();
        tearDownPipeline();
        start();
    }
}

void RouteController::setDevices(std::vector<AudioDeviceInfo> devices) {
    const bool same = devices.size() == devices_.size() &&
                      std::equal(devices.begin(), devices.end(), devices_.begin(), [](const auto& a, const auto& b) {
                          return a.id == b.id && a.uid == b.uid && a.name == b.name &&
                                 a.inputChannels == b.inputChannels && a.outputChannels == b.outputChannels &&
                                 a.nominalSampleRate == b.nominalSampleRate;
                      });
    devices_ = std::move(devices);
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

void RouteController::setSelectionPolicy(DeviceSelectionPolicy policy) {
    if (selectionPolicy_ == policy) return;
    selectionPolicy_ = policy;
    ++stateRevision_;
    propertyChanged(Property::selectionPolicy);
}

void RouteController::setFollowCaption(std::optional<std::string> caption) {
    if (followCaption_ == caption) return;
    followCaption_ = std::move(caption);
    propertyChanged(Property::followCaption);
}

void RouteController::setMigrationNotice(std::optional<std::string> notice) {
    if (migrationNotice_ == notice) return;
    migrationNotice_ = std::move(notice);
    propertyChanged(Property::migrationNotice);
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

void RouteController::endEpisode() { setEpisode(std::nullopt); }

QString RouteController::engineValue() const {
    const std::string_view raw = rawValue(engine_);
    return QString::fromUtf8(raw.data(), static_cast<qsizetype>(raw.size()));
}

void RouteController::setEngineValue(const QString& engine) {
    if (auto kind = engineKindFromRawValue(engine.toStdString())) setEngine(*kind);
}

QString RouteController::selectionPolicyValue() const {
    const std::string_view raw = rawValue(selectionPolicy_);
    return QString::fromUtf8(raw.data(), static_cast<qsizetype>(raw.size()));
}

// ---------------------------------------------------------------------------------------------
// Selection rules

std::optional<std::string> RouteController::preferredUID() const {
    if (deps_.systemDefaultProvider && selectionPolicy_ == DeviceSelectionPolicy::followSystemDefault) {
        return followedUID_;
    }
    return deps_.defaults->stringValue(traits_.uidKey);
}

std::vector<std::string> RouteController::deviceHistory() const {
    if (auto history = deps_.defaults->stringArrayValue(traits_.historyKey)) return *history;
    if (auto saved = deps_.defaults->stringValue(traits_.uidKey)) return {*saved};
    return {};
}

void RouteController::storePolicy(DeviceSelectionPolicy policy) {
    setSelectionPolicy(policy);
    deps_.defaults->setString(traits_.policyKey, std::string(rawValue(policy)));
}

void RouteController::migratePolicyIfNeeded() {
    if (!deps_.systemDefaultProvider) return;
    if (deps_.defaults->contains(traits_.policyKey)) {
        const auto stored = deps_.defaults->stringValue(traits_.policyKey);
        const auto policy = stored ? deviceSelectionPolicyFromRawValue(*stored) : std::nullopt;
        if (policy) {
            setSelectionPolicy(*policy);
        } else {
            setSelectionPolicy(DeviceSelectionPolicy::fixed);
            setMigrationNotice(traits_.unreadablePolicyNotice);
        }
        return;
    }
    const auto current = deps_.systemDefaultProvider();
    if (current && !WexloVirtualDevices::contains(*current)) {
        storePolicy(DeviceSelectionPolicy::followSystemDefault);
        const auto saved = deps_.defaults->stringValue(traits_.uidKey);
        if (saved && *saved != *current) {
            const auto listed = listDevices();
            const AudioDeviceInfo* device = findDevice(listed, *saved);
            setMigrationNotice("Now following the system default (was: " + (device ? device->name : *saved) + ").");
        }
    } else {
        storePolicy(DeviceSelectionPolicy::followMigrationPending);
    }
}

void RouteController::rememberPick(const std::optional<std::string>& uid) {
    if (uid) {
        deps_.defaults->setStringArray(traits_.historyKey, Selection::rememberedDevices(*uid, deviceHistory()));
        deps_.defaults->setString(traits_.uidKey, *uid);
    }
    if (deps_.systemDefaultProvider) {
        setMigrationNotice(std::nullopt);
        storePolicy(DeviceSelectionPolicy::fixed);
    }
}

std::optional<DevicePickerSelection> RouteController::pickerSelection() const {
    if (following()) return DevicePickerSelection::systemDefault();
    if (selectedUID_) return DevicePickerSelection::device(*selectedUID_);
    return std::nullopt;
}

void RouteController::select(const std::optional<DevicePickerSelection>& selection) {
    if (!selection) {
        selectDevice(std::nullopt);
    } else if (selection->kind == DevicePickerSelection::Kind::systemDefault) {
        selectFollowSystemDefault();
    } else {
        selectDevice(selection->uid);
    }
}

std::string RouteController::systemDefaultRowLabel() const {
    if (!deps_.systemDefaultProvider) return "System Default";
    std::optional<std::string> name;
    const auto current = deps_.systemDefaultProvider();
    if (current && !WexloVirtualDevices::contains(*current)) {
        name = deviceName(*current);
    } else if (selectionPolicy_ != DeviceSelectionPolicy::fixed && selectedUID_) {
        name = deviceName(*selectedUID_);
    }
    return name ? "System Default (" + *name + ")" : "System Default";
}

std::optional<std::pair<std::string, std::string>> RouteController::absentSelectionPlaceholder() const {
    if (following() || !selectedUID_ || isListed(*selectedUID_)) return std::nullopt;
    auto known = lastKnownDeviceNames_.find(*selectedUID_);
    const std::string name = known != lastKnownDeviceNames_.end() ? known->second : *selectedUID_;
    return std::make_pair(*selectedUID_, name + " (waiting for reconnect)");
}

std::optional<std::string> RouteController::deviceName(const std::string& uid) const {
    if (const AudioDeviceInfo* device = findDevice(devices_, uid)) return device->name;
    auto known = lastKnownDeviceNames_.find(uid);
    if (known != lastKnownDeviceNames_.end()) return known->second;
    return std::nullopt;
}

void RouteController::rememberDevices(const std::vector<AudioDeviceInfo>& devices) {
    for (const AudioDeviceInfo& device : devices) {
        lastKnownDeviceNames_[device.uid] = device.name;
        lastKnownDeviceIDs_[device.uid] = device.id;
    }
}

// ---------------------------------------------------------------------------------------------
// Pipeline lifecycle

bool RouteController::start() {
    if (pipeline_) return true;
    if (!selectedUID_) {
        reportStartFailure(traits_.noDeviceText, traits_.noDeviceReason);
        return false;
    }
    const RoutePipelineRequest request{*selectedUID_, engine_};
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
    appliedEngine_ = engine_;
    setIsRunning(true);
    std::string warnings;
    for (const std::string& warning : pipeline_->warnings()) {
        warnings += (warnings.empty() ? "" : "\n") + warning;
    }
    setStatus(warnings.empty() ? std::nullopt : std::optional<std::string>(warnings));
    if (traits_.publishesLatency) publishLatency();
    std::weak_ptr<RouteController*> weak = lifeToken_;
    statsTimer_ = deps_.scheduler->scheduleRepeating(kStatsInterval, [weak] {
        if (auto token = weak.lock()) (*token)->pollStatistics();
    });
    std::string device = "device unavailable";
    if (const AudioDeviceInfo* info = findDevice(devices_, *selectedUID_)) {
        device = "device-id " + std::to_string(info->id) + ", native-rate " +
                 formatted("%.0f", std::round(info->nominalSampleRate)) + " Hz";
    }
    log("pipeline started: " + device + ", engine " + std::string(rawValue(engine_)) + ", bypass " +
        (pipeline_->isBypassed() ? "true" : "false"));
    return true;
}

void RouteController::publishLatency() {
    const LatencyEstimate estimate(pipeline_->engineLatencySamples(), kPrimingFrames,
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
                     "start failure (policy: " + std::string(rawValue(selectionPolicy_)) + ")");
        return;
    }
    fail(message);
}

void RouteController::fail(const std::string& message) {
    disarmFollowMonitor();
    setFollowCaption(std::nullopt);
    cancelRecoveryTimer();
    endEpisode();
    disarmArrivalWatches();
    tearDownPipeline();
    setStatus(message);
}

void RouteController::tearDownPipeline() {
    if (statsTimer_) {
        statsTimer_->cancel();
        statsTimer_.reset();
    }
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
        endEpisode();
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
    endEpisode();
    disarmArrivalWatches();
    tearDownPipeline();
}

void RouteController::refreshDevices() {
    const std::vector<AudioDeviceInfo> previous = devices_;
    const std::optional<std::string> previousSelection = selectedUID_;
    const AudioDeviceInfo* previousDevice = previousSelection ? findDevice(previous, *previousSelection) : nullptr;
    const std::optional<std::string> previousName =
        previousDevice ? std::optional<std::string>(previousDevice->name) : std::nullopt;
    const std::optional<AudioDeviceID> previousID =
        previousDevice ? std::optional<AudioDeviceID>(previousDevice->id) : std::nullopt;

    std::vector<AudioDeviceInfo> listed = listDevices();
    rememberDevices(listed);
    setDevices(std::move(listed));

    if (pipeline_ && selectedUID_ && !isListed(*selectedUID_)) {
        const std::string uid = *selectedUID_;
        if (deps_.disappearanceConfirmed(uid, previousID)) {
            handleDeviceFailure(DeviceFailure{
                DeviceFailure::Kind::disappeared, uid,
                "Device \"" + previousName.value_or(uid) +
                    "\" disappeared while running (observed while refreshing devices)."});
        } else {
            // A momentary gap in the system's list, not a removal.
            setDevices(previous);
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
        const auto saved = deps_.defaults->stringValue(traits_.uidKey);
        target = Selection::refreshedSelection(selectedUID_, saved, deviceHistory(), traits_.fallbackDeviceName,
                                               devices_);
        if (!saved && target) {
            deps_.defaults->setString(traits_.uidKey, *target);
            deps_.defaults->setStringArray(traits_.historyKey, {});
        }
        if (episode_ && pipeline_ && target != selectedUID_) {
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
    rememberPick(uid);
    if (wasFollowing) {
        disarmFollowMonitor();
        setFollowCaption(std::nullopt);
    }
    setSelectedUID(uid);
    if (maintenanceStopped_) {
        cancelRecoveryTimer();
        endEpisode();
        disarmArrivalWatches();
        return;
    }
    if (!episode_ && (!wasFollowing || pipeline_)) return;
    cancelRecoveryTimer();
    endEpisode();
    disarmArrivalWatches();
    refreshDevices();
    startIfNeeded();
}

void RouteController::selectFollowSystemDefault() {
    if (!deps_.systemDefaultProvider) return;
    setMigrationNotice(std::nullopt);
    storePolicy(DeviceSelectionPolicy::followSystemDefault);
    if (maintenanceStopped_) return;
    const bool wasArmed = defaultMonitor_ != nullptr;
    armFollowMonitorIfNeeded();
    if (wasArmed) reconcileSystemDefault();
    if (followedUID_) return;
    if (!pipeline_ && !episode_) return;
    cancelRecoveryTimer();
    endEpisode();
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
    if (snapshot.hasConverterError()) {
        fail(kConverterFailureText);
        return;
    }
    if (statsPublicationEnabled_) setStats(snapshot);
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

void RouteController::disarmFollowMonitor() {
    if (defaultMonitor_) {
        defaultMonitor_->stop();
        defaultMonitor_.reset();
    }
    followedUID_.reset();
}

void RouteController::noteSystemDefaultChanged() {
    if (defaultMonitor_) reconcileSystemDefault();
}

void RouteController::reconcileSystemDefault() {
    if (!following()) return;
    const auto current = deps_.systemDefaultProvider();
    if (current && !WexloVirtualDevices::contains(*current)) {
        if (selectionPolicy_ == DeviceSelectionPolicy::followMigrationPending) {
            storePolicy(DeviceSelectionPolicy::followSystemDefault);
        }
        if (!followedUID_ || *followedUID_ != *current) {
            followedUID_ = current;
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
    if (selectedUID_ == uid) return;
    tearDownPipeline();
    setSelectedUID(uid);
    start();
}

void RouteController::refreshFollowCaption(bool observedValid, bool observedIsWexlo) {
    if (following() && !observedValid && pipeline_ && selectedUID_) {
        const std::string name = deviceName(*selectedUID_).value_or(*selectedUID_);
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
        if (selectedUID_) {
            beginEpisode(*selectedUID_, prefix + kRateChangedSuffix, true, "sampleRateChanged");
        } else {
            fail(prefix);
        }
        return;
    }
    const auto preferred = preferredUID();
    if (selectedUID_ && failure.deviceUID == *selectedUID_ && preferred) {
        beginEpisode(*preferred, prefix + kDisappearedSuffix, false, "disappeared");
    } else {
        fail(prefix);
    }
}

void RouteController::beginEpisode(const std::string& targetUID, const std::string& statusText,
                                   bool deferFirstAttempt, const std::string& triggerDescription) {
    tearDownPipeline();
    RecoveryEpisode episode;
    episode.id = ++episodeCounter_;
    episode.targetUID = targetUID;
    if (!following()) {
        const std::vector<AudioDeviceInfo> fresh = listDevices();
        for (const std::string& uid : deviceHistory()) {
            if (uid == targetUID) continue;
            const bool selected = selectedUID_ && uid == *selectedUID_;
            bool confirmedAbsent = false;
            if (!selected && findDevice(fresh, uid) == nullptr) {
                auto known = lastKnownDeviceIDs_.find(uid);
                confirmedAbsent = deps_.absenceConfirmed(
                    uid, known != lastKnownDeviceIDs_.end() ? std::optional<AudioDeviceID>(known->second)
                                                            : std::nullopt);
            }
            // A device that is present but was not chosen is never switched to by itself.
            if (selected || confirmedAbsent) episode.autoSwitchUIDs.push_back(uid);
        }
    }
    setEpisode(std::move(episode));
    setStatus(statusText);
    log(episodeLine("began: " + triggerDescription));
    armArrivalWatches(targetUID);
    if (deferFirstAttempt) scheduleBackoff();
}

void RouteController::continueEpisode(const DeviceFailure& failure) {
    tearDownPipeline();
    const bool rateChanged = failure.kind == DeviceFailure::Kind::sampleRateChanged;
    const char* suffix = rateChanged ? kRateChangedSuffix : kDisappearedSuffix;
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
        self->recoveryTask_.reset();
        self->episode_->phase = RecoveryEpisode::Phase::waiting;
        self->evaluateRecovery();
    });
}

void RouteController::cancelRecoveryTimer() {
    ++recoveryGeneration_;
    if (recoveryTask_) {
        recoveryTask_->cancel();
        recoveryTask_.reset();
    }
}

std::vector<std::string> RouteController::recoveryCandidates(const RecoveryEpisode& episode) const {
    std::vector<std::string> candidates;
    if (auto preferred = preferredUID()) candidates.push_back(*preferred);
    if (deps_.systemDefaultProvider && selectionPolicy_ == DeviceSelectionPolicy::followSystemDefault) {
        return candidates;
    }
    if (deps_.systemDefaultProvider && selectionPolicy_ == DeviceSelectionPolicy::followMigrationPending) {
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
    auto known = lastKnownDeviceIDs_.find(uid);
    return deps_.absenceConfirmed(
        uid, known != lastKnownDeviceIDs_.end() ? std::optional<AudioDeviceID>(known->second) : std::nullopt);
}

void RouteController::attemptRecoveryStart() {
    ++episode_->startAttempts;
    if (start()) {
        if (!following() && selectedUID_ && *selectedUID_ != episode_->targetUID) {
            const std::string oldTarget = episode_->targetUID;
            const std::string started = *selectedUID_;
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
    if (selectedUID_ && *selectedUID_ != episode_->targetUID && (!preferred || *preferred != *selectedUID_)) {
        auto& autoSwitch = episode_->autoSwitchUIDs;
        autoSwitch.erase(std::remove(autoSwitch.begin(), autoSwitch.end(), *selectedUID_), autoSwitch.end());
        episode_->failedStartUIDs.push_back(*selectedUID_);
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
        self->endEpisode();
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
    if (!best || best == selectedUID_) return;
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
    endEpisode();
    disarmArrivalWatches();
    tearDownPipeline();
}

void RouteController::noteMaintenanceEnded() {
    setMaintenanceStopped(false);
    rememberDevices(listDevices());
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
    snapshot.desired = {std::string(rawValue(engine_)), suppressionEnabled_, selectedUID_,
                        std::string(rawValue(selectionPolicy_))};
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
        snapshot.actual = actual;
        const PipelineStats::Snapshot s = pipeline_->stats()->snapshot();
        snapshot.stats = RuntimePipelineSnapshot::Stats{
            s.framesProcessed, s.underruns,     s.overruns,    s.captureErrors,    s.captureConverterErrors,
            s.playbackConverterErrors, s.fifoOverruns, s.framesDropped, s.reprimes, s.rateChanges,
            s.autoRebuilds,    s.ringLowWatermark, s.ringHighWatermark};
    }
    return snapshot;
}

}  // namespace wexlo
