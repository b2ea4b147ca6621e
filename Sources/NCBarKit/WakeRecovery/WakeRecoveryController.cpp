/*
 * Hides the virtual devices before sleep, shows them after waking, and tries to bring back a
 * stopped speaker with a blink, which is a hide followed by a show. The stopped-watch blinks by
 * itself when the speaker stays stopped while a meeting renders output; manualFix() blinks on
 * request. Both go through blinkAfterOthers(), which keeps blinks from overlapping. Generation
 * counters tell a resumed coroutine that sleep, stop() or a newer request has replaced it. An
 * automatic attempt that is not confirmed ends in the paused state, in which armStoppedWatch()
 * refuses to start another.
 */
#include "NCBarKit/WakeRecovery/WakeRecoveryController.h"

#include <chrono>

#include "NCBarKit/WakeRecovery/MeetingOutputProbe.h"
#include "NCBarKit/WakeRecovery/WexloDeviceIOProbe.h"
#include "NCCore/Devices/VirtualSpeaker.h"
#include "NCCore/Devices/WexloDeviceVisibility.h"

namespace wexlo {

using namespace std::chrono_literals;

namespace {
const char* word(bool value) { return value ? "true" : "false"; }
}  // namespace

WakeRecoveryController::Probes WakeRecoveryController::Probes::standard() {
    // The initialisers are positional, so their order must match the one Probes expects.
    return {
        [] { return WexloDeviceIOProbe::runningSomewhere(std::string(VirtualSpeaker::preferredUID)); },
        [](bool visible) { WexloDeviceVisibility::request(visible); },
        [](bool visible) { return WexloDeviceVisibility::progress(visible); },
        [] { return MeetingOutputProbe::meetingRenderingOutput(); },
        [] { return MeetingOutputProbe::blinkContextDescription(); },
    };
}

// Reads the stored setting, off when there is none; sleep and wake are not observed until start().
WakeRecoveryController::WakeRecoveryController(SettingsStore& defaults, Scheduler& scheduler,
                                               std::shared_ptr<SleepWakeSource> sleepWake, Probes probes,
                                               DiagnosticLog log, QObject* parent)
    : QObject(parent),
      autoRecoveryEnabled_(defaults.boolValue(kAutoRecoveryKey).value_or(false)),
      defaults_(defaults),
      scheduler_(scheduler),
      sleepWake_(std::move(sleepWake)),
      probes_(std::move(probes)),
      log_(std::move(log)),
      tasks_(scheduler) {}

WakeRecoveryController::~WakeRecoveryController() {
    // The observer's callbacks capture this object, so they must be gone before it is.
    if (observing_) {
        sleepWake_->stopObserving();
    }
}

void WakeRecoveryController::setStatus(WakeRecoveryStatus status) {
    if (status_ != status) {
        status_ = status;
        emit changed();
    }
}

void WakeRecoveryController::setAttemptState(AutomaticAttemptState state) {
    if (automaticAttemptState_ != state) {
        automaticAttemptState_ = state;
        emit changed();
    }
}

void WakeRecoveryController::start() {
    if (observing_) {
        return;
    }
    isShutDown_ = false;
    // When the platform cannot tell, observing_ stays false and a later start() tries again.
    observing_ = sleepWake_->observe([this] { willSleep(); }, [this] { didWake(); });
}

void WakeRecoveryController::stop() {
    isShutDown_ = true;
    sleepWakeVisibility_.cancel();
    if (observing_) {
        sleepWake_->stopObserving();
        observing_ = false;
    }
    // A fix still in progress sees the new number at its next check and gives up.
    ++sequenceGeneration_;
    sequenceTask_.cancel();
    sequenceTask_ = {};
    cancelStoppedWatch();
}

// Drops pending work before asking for the hide, and does so even with auto-recovery off. Without
// that, a blink waiting in its hidden half would go on to show the devices again after this hide.
void WakeRecoveryController::willSleep() {
    isSleeping_ = true;
    sleepWakeVisibility_.cancel();
    ++sequenceGeneration_;
    sequenceTask_.cancel();
    sequenceTask_ = {};
    cancelStoppedWatch();
    setStatus(WakeRecoveryStatus::idle);
    log_("wake-recovery: will sleep");
    if (!autoRecoveryEnabled_) {
        return;
    }
    if (isShutDown_) {
        log_("wake-recovery: auto-recovery hide skipped (shut down)");
        return;
    }
    try {
        probes_.setVisible(false);
    } catch (const std::exception& error) {
        sleepWakeVisibility_.cancel();
        log_(std::string("wake-recovery: auto-recovery hide skipped (") + error.what() + ")");
        return;
    }
    // The outcome goes only to the log; no later step depends on it.
    sleepWakeVisibility_.start(scheduler_, false, probes_.visibilityProgress, [this](bool reached) {
        log_(reached ? std::string("wake-recovery: auto-recovery hide")
                     : std::string("wake-recovery: auto-recovery hide skipped (the devices did not go in time)"));
    });
}

void WakeRecoveryController::didWake() {
    isSleeping_ = false;
    // Emitted here because isSleeping_ changes without passing through setStatus() or
    // setAttemptState().
    emit changed();
    log_("wake-recovery: did wake");
    ++sequenceGeneration_;
    sequenceTask_.cancel();
    // A hide still being waited for is dropped, so its result cannot be logged after the show.
    sleepWakeVisibility_.cancel();
    // Runs on each path below, also when the show fails. The watch is armed only if the speaker is
    // known to be stopped; an unreadable state does not count as stopped.
    const auto afterShow = [this] {
        if (probes_.speakerRunning() == std::optional<bool>(false)) {
            armStoppedWatch();
        }
    };
    if (!autoRecoveryEnabled_ || isShutDown_) {
        if (autoRecoveryEnabled_) log_("wake-recovery: auto-recovery show skipped (shut down)");
        afterShow();
        return;
    }
    try {
        probes_.setVisible(true);
    } catch (const std::exception&) {
        log_("wake-recovery: auto-recovery show failed");
        afterShow();
        return;
    }
    // The speaker is looked at once the devices are back, as before; the loop runs meanwhile.
    sleepWakeVisibility_.start(scheduler_, true, probes_.visibilityProgress, [this, afterShow](bool reached) {
        log_(std::string("wake-recovery: auto-recovery show ") + (reached ? "ok" : "failed"));
        afterShow();
    });
}

void WakeRecoveryController::handleSpeakerState(SpeakerIOState state) {
    switch (state) {
        case SpeakerIOState::unavailable:
            // A watch in progress is left alone here; it ends by itself if its next poll cannot
            // read the speaker.
            return;
        case SpeakerIOState::stopped:
            armStoppedWatch();
            return;
        case SpeakerIOState::running:
            if (automaticAttemptState_ == AutomaticAttemptState::checking) {
                return;  // the running verification decides
            }
            if (stoppedWatchTask_.valid()) {
                log_("wake-recovery: stopped-watch cleared (running)");
            }
            cancelStoppedWatch();
            return;
    }
}

// The new generation keeps the old coroutine from clearing a handle that by then belongs to a
// newer watch. Cancelling in the middle of an attempt counts as unconfirmed and pauses automatic
// recovery, so an interrupted blink is not repeated automatically.
void WakeRecoveryController::cancelStoppedWatch() {
    ++stoppedWatchGeneration_;
    stoppedWatchTask_.cancel();
    stoppedWatchTask_ = {};
    if (automaticAttemptState_ == AutomaticAttemptState::checking) {
        pauseAutomaticRecovery("verification interrupted");
    }
}

void WakeRecoveryController::pauseAutomaticRecovery(const std::string& reason) {
    // Keeps the first reason: a second call neither signals nor logs.
    if (automaticAttemptState_ == AutomaticAttemptState::paused) {
        return;
    }
    setAttemptState(AutomaticAttemptState::paused);
    log_("wake-recovery: stopped-watch paused; " + reason + "; manual action required");
}

// May be called on each report of a stopped speaker. A valid task handle means a watch is already
// waiting, and it keeps its rhythm rather than starting its ten seconds again.
void WakeRecoveryController::armStoppedWatch() {
    if (!autoRecoveryEnabled_ || isShutDown_ || isSleeping_ || automaticAttemptState_ != AutomaticAttemptState::ready ||
        status_ == WakeRecoveryStatus::fixing || stoppedWatchTask_.valid()) {
        return;
    }
    const uint64_t generation = ++stoppedWatchGeneration_;
    log_("wake-recovery: stopped-watch armed");
    stoppedWatchTask_ = tasks_.start(stoppedWatch(generation));
}

// Looks at the speaker every ten seconds and makes at most one repair attempt per watch. For
// example, with the meeting inactive at 10 s and active at 20 s, the blink starts at 20 s. Two
// seconds after it ends the speaker is read again: running means ready for another watch, anything
// else means paused. A speaker that runs or cannot be read before the blink ends the watch without
// an attempt.
MainTask<> WakeRecoveryController::stoppedWatch(uint64_t g) {
    auto* self = co_await currentTask();
    const auto cancelled = cancellationOf(self);
    const auto current = [this, g] { return g == stoppedWatchGeneration_; };
    bool fire = false;
    if (!cancelled()) {
        std::optional<std::string> lastLabel;
        for (;;) {
            co_await sleepFor(10s);
            if (cancelled() || !mayAct()) {
                break;
            }
            const auto running = probes_.speakerRunning();
            if (!running) {
                break;
            }
            if (*running) {
                log_("wake-recovery: stopped-watch cleared (rsw running)");
                break;
            }
            const auto active = probes_.meetingOutputActive();
            const std::string label = active ? (*active ? "active" : "inactive") : "unknown";
            // Logged only when the answer changes, not on every poll; the empty optional differs
            // from any label, so the first answer is logged.
            if (label != lastLabel) {
                log_("wake-recovery: stopped-watch trigger " + label);
                lastLabel = label;
            }
            // An unknown answer does not fire; the watch goes on polling.
            if (active == std::optional<bool>(true)) {
                fire = true;
                break;
            }
            if (cancelled()) {
                break;
            }
        }
    }
    if (fire) {
        // Set before the blink: when the speaker starts running during it, handleSpeakerState()
        // would otherwise cancel this very watch before the verification.
        setAttemptState(AutomaticAttemptState::checking);
        log_("wake-recovery: firing visibility blink (stopped-watch 1/1)");
        const auto context = probes_.blinkContext();
        log_("wake-recovery: stopped-watch blink context: " + context.value_or("observation failed"));

        // Used for waiting behind another blink and for the checks afterwards. The blink itself is
        // a separate task and gets a test of the generation and the setting, without this task's
        // cancellation.
        const auto stillOn = [this, cancelled, current] { return !cancelled() && current() && autoRecoveryEnabled_; };
        // Kept out of the co_await expression: GCC 12 destroys temporaries there twice.
        const auto blink = tasks_.start(blinkAfterOthers(
            "stopped-watch", stillOn, [this, stillOn] { return stillOn() && mayAct(); },
            [this, current] { return current() && autoRecoveryEnabled_; }));
        const bool blinkCompleted = co_await blink;

        const auto mayVerify = [this, stillOn] { return stillOn() && mayAct(); };
        if (mayVerify()) {
            co_await sleepFor(2s);
            // Asked again because the setting, the generation or the machine's state may have
            // changed during the two seconds.
            if (mayVerify()) {
                const auto running = probes_.speakerRunning();
                log_(std::string("wake-recovery: stopped-watch verification blinkCompleted=") + word(blinkCompleted) +
                     " speakerRunning=" + (running ? word(*running) : "unknown"));
                // Both are required, and an unreadable speaker counts as not confirmed.
                if (!blinkCompleted || running != std::optional<bool>(true)) {
                    pauseAutomaticRecovery("reconnection not confirmed");
                } else {
                    setAttemptState(AutomaticAttemptState::ready);
                    log_("wake-recovery: stopped-watch recovered");
                }
            }
        }
    }
    // End step, on every path.
    if (current()) {
        // Still checking here means the verification was not carried out. Left in that state,
        // armStoppedWatch() would refuse every new watch.
        if (automaticAttemptState_ == AutomaticAttemptState::checking) {
            pauseAutomaticRecovery("verification interrupted");
        }
        // An empty handle lets armStoppedWatch() start the next watch; a replaced coroutine does
        // not get here.
        stoppedWatchTask_ = {};
    }
}

// Queues a blink behind the one in progress and returns whether its own blink completed.
// `mayContinue` is asked after each wait, `mayStart` once before starting, and `isCurrent` is
// handed on to the blink for its own checks.
MainTask<bool> WakeRecoveryController::blinkAfterOthers(std::string source, std::function<bool()> mayContinue,
                                                        std::function<bool()> mayStart,
                                                        std::function<bool()> isCurrent) {
    // At most one blink at a time: wait for the one in progress first.
    while (visibilityBlinkTask_.valid()) {
        const auto running = visibilityBlinkTask_;
        const uint64_t generation = visibilityBlinkGeneration_;
        co_await running;
        // Several callers may wait for the same blink. If two wait for number 3, the first to
        // resume clears the handle and starts number 4; the second then sees 4 instead of 3,
        // leaves the handle alone and loops to wait again.
        if (generation == visibilityBlinkGeneration_) {
            visibilityBlinkTask_ = {};
        }
        if (!mayContinue()) {
            // Leads to the `mayStart` test, which fails too for both callers, since theirs
            // includes the same condition.
            break;
        }
    }
    if (!mayStart()) {
        co_return false;
    }
    const uint64_t generation = ++visibilityBlinkGeneration_;
    const auto blink = tasks_.start(performVisibilityBlink(std::move(source), std::move(isCurrent)));
    visibilityBlinkTask_ = blink;
    const bool completed = co_await blink;
    if (generation == visibilityBlinkGeneration_) {
        visibilityBlinkTask_ = {};
    }
    co_return completed;
}

// Hides, waits half a second, shows, and tries the show once more if it failed. True means a show
// went through after a successful hide; a failed hide ends the blink without a show request.
MainTask<bool> WakeRecoveryController::performVisibilityBlink(std::string source, std::function<bool()> isCurrent) {
    const auto result = [this, &source](bool hideOK, bool showOK) {
        log_("wake-recovery: visibility blink (" + source + ") hide " + (hideOK ? "ok" : "failed") + ", show " +
             (showOK ? "ok" : "failed-or-skipped"));
    };
    if (!isCurrent() || !mayAct()) {
        co_return false;
    }
    if (!isCurrent() || !mayAct()) {
        result(false, false);
        co_return false;
    }
    bool hidden = requestVisibility(false);
    // The task is started only for a change that is still under way; one already complete needs no
    // wait.
    if (hidden && !visibilityComplete(false)) {
        const auto settled = tasks_.start(settleVisibility(false));
        hidden = co_await settled;
    }
    if (!hidden) {
        result(false, false);
        co_return false;
    }
    co_await sleepFor(500ms);
    // Sleep, stop() or a newer request may have come during the wait, and the devices must not be
    // shown on behalf of replaced work.
    if (!isCurrent() || !mayAct()) {
        result(true, false);
        co_return false;
    }
    bool shown = requestVisibility(true);
    if (shown && !visibilityComplete(true)) {
        const auto settled = tasks_.start(settleVisibility(true));
        shown = co_await settled;
    }
    if (shown) {
        result(true, true);
        co_return true;
    }
    // One retry after another half second.
    co_await sleepFor(500ms);
    if (!isCurrent() || !mayAct()) {
        result(true, false);
        co_return false;
    }
    // The retry covers both a request that threw and devices that did not appear in time.
    shown = requestVisibility(true);
    if (shown && !visibilityComplete(true)) {
        const auto settled = tasks_.start(settleVisibility(true));
        shown = co_await settled;
    }
    result(true, shown);
    co_return shown;
}

// True means only that the request did not throw; whether the devices moved is for
// visibilityComplete() and settleVisibility() to find out.
bool WakeRecoveryController::requestVisibility(bool visible) {
    try {
        probes_.setVisible(visible);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

// Without a progress probe a change counts as complete, as it does in VisibilityWait.
bool WakeRecoveryController::visibilityComplete(bool visible) const {
    return !probes_.visibilityProgress ||
           probes_.visibilityProgress(visible) == WexloDeviceVisibility::Progress::complete;
}

// Calls the progress probe without testing it, so call this only after visibilityComplete()
// returned false, which proves there is one. The result is true once the devices arrived or went,
// even if the streams then ran out of time.
MainTask<bool> WakeRecoveryController::settleVisibility(bool visible) {
    VisibilitySettling settling(scheduler_.now());
    while (!settling.over(probes_.visibilityProgress(visible), scheduler_.now())) {
        co_await sleepFor(VisibilitySettling::poll);
    }
    co_return settling.reached();
}

// Works with auto-recovery off or paused as well. Cancelling the watch makes an automatic blink in
// progress fail its next `isCurrent` test, and the manual blink waits for it to finish.
void WakeRecoveryController::manualFix() {
    if (status_ == WakeRecoveryStatus::fixing || isShutDown_) {
        return;
    }
    cancelStoppedWatch();
    // Must come before the task starts, because the task goes on only while the status is fixing.
    setStatus(WakeRecoveryStatus::fixing);
    log_("wake-recovery: manual fix requested");
    const uint64_t generation = ++sequenceGeneration_;
    sequenceTask_.cancel();
    sequenceTask_ = tasks_.start(fixTask(generation));
}

// Blinks, waits five seconds and judges by the speaker. A replaced run returns without touching
// the status, which willSleep(), for one, has already set to idle.
MainTask<> WakeRecoveryController::fixTask(uint64_t s) {
    auto* self = co_await currentTask();
    const auto cancelled = cancellationOf(self);
    const auto current = [this, s] { return s == sequenceGeneration_; };
    log_("wake-recovery: firing visibility blink (manual)");
    const auto stillFixing = [this, cancelled, current] {
        return !cancelled() && current() && status_ == WakeRecoveryStatus::fixing;
    };
    const auto blink = tasks_.start(blinkAfterOthers(
        "manual", stillFixing, [this, stillFixing] { return stillFixing() && mayAct(); },
        [this, current] { return current() && status_ == WakeRecoveryStatus::fixing; }));
    const bool blinkCompleted = co_await blink;
    if (cancelled() || !current()) {
        co_return;
    }
    co_await sleepFor(5s);
    if (cancelled() || !current()) {
        co_return;
    }
    // An unreadable speaker counts as not recovered, and so does a running one if the blink itself
    // did not complete.
    const bool recovered = blinkCompleted && probes_.speakerRunning() == std::optional<bool>(true);
    setStatus(recovered ? WakeRecoveryStatus::fixed : WakeRecoveryStatus::fixFailed);
    // A failed manual fix also keeps the watch from blinking by itself; a state that is already
    // paused stays as it is.
    if (!recovered && autoRecoveryEnabled_ && automaticAttemptState_ == AutomaticAttemptState::ready) {
        pauseAutomaticRecovery("manual reconnection not confirmed");
    }
    log_(std::string("wake-recovery: manual fix ") + (recovered ? "recovered" : "not recovered"));
}

void WakeRecoveryController::resumeAutomaticRecovery() {
    if (!autoRecoveryEnabled_ || automaticAttemptState_ != AutomaticAttemptState::paused ||
        status_ == WakeRecoveryStatus::fixing || isShutDown_ || isSleeping_) {
        return;
    }
    const auto running = probes_.speakerRunning();
    // Stays paused, so the user can ask again once the speaker can be read.
    if (!running) {
        log_("wake-recovery: automatic recovery resume deferred (speaker unavailable)");
        return;
    }
    // Clears any leftover handle, which would make armStoppedWatch() below refuse.
    cancelStoppedWatch();
    setAttemptState(AutomaticAttemptState::ready);
    log_("wake-recovery: automatic recovery resumed by user");
    if (!*running) {
        armStoppedWatch();
    }
}

// Stores the setting and starts or ends the watch to match. Going from off to on lifts a pause,
// while setting on again when it is already on leaves the pause in place.
void WakeRecoveryController::setAutoRecovery(bool on) {
    const bool old = autoRecoveryEnabled_;
    autoRecoveryEnabled_ = on;
    defaults_.setBool(kAutoRecoveryKey, on);
    emit changed();
    log_(std::string("wake-recovery: auto-recovery ") + (on ? "enabled" : "disabled"));
    if (!on) {
        // An attempt being checked ends up paused here; switching on again makes it ready.
        cancelStoppedWatch();
        return;
    }
    if (!old) {
        setAttemptState(AutomaticAttemptState::ready);
    }
    // The speaker may have stopped while the setting was off, so its state is read now rather than
    // awaited as an event.
    if (probes_.speakerRunning() == std::optional<bool>(false)) {
        armStoppedWatch();
    }
}

}  // namespace wexlo
