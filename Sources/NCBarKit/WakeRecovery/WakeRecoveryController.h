#pragma once

#include <QObject>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "NCBarKit/Logging/DiagnosticLog.h"
#include "NCBarKit/MainThread/MainTask.h"
#include "NCBarKit/MainThread/Scheduler.h"
#include "NCBarKit/Settings/SettingsStore.h"
#include "NCBarKit/SpeakerIO/SpeakerIOState.h"
#include "NCBarKit/WakeRecovery/SleepWakeSource.h"
#include "NCBarKit/WakeRecovery/VisibilityWait.h"
#include "NCBarKit/WakeRecovery/WakeRecoveryStatus.h"

namespace wexlo {

// Brings the virtual devices back after sleep by a visibility blink (hide, wait, show), on the
// user's request or automatically: hidden before sleep, shown after wake, and blinked once by a
// stopped-watch when the meeting application renders output while the speaker runs no IO.
// Main thread only.
class WakeRecoveryController : public QObject {
    Q_OBJECT
    Q_PROPERTY(int status READ statusValue NOTIFY changed)
    Q_PROPERTY(bool autoRecoveryEnabled READ autoRecoveryEnabled NOTIFY changed)
    Q_PROPERTY(int automaticAttemptState READ automaticAttemptStateValue NOTIFY changed)
    Q_PROPERTY(bool automaticRecoveryPaused READ automaticRecoveryPaused NOTIFY changed)

public:
    enum class AutomaticAttemptState { ready, checking, paused };

    static constexpr const char* kAutoRecoveryKey = "recovery.autoRecoveryAfterSleep";

    // The system's view of the devices; the defaults ask the audio system.
    struct Probes {
        std::function<std::optional<bool>()> speakerRunning;
        std::function<void(bool)> setVisible;  // asks and returns at once; throws on failure
        // How far the change asked for has come; empty: complete as soon as asked.
        std::function<WexloDeviceVisibility::Progress(bool)> visibilityProgress;
        std::function<std::optional<bool>()> meetingOutputActive;
        std::function<std::optional<std::string>()> blinkContext;

        static Probes standard();
    };

    WakeRecoveryController(SettingsStore& defaults, Scheduler& scheduler, std::shared_ptr<SleepWakeSource> sleepWake,
                           Probes probes = Probes::standard(), DiagnosticLog log = speakerIODiagnosticLog(),
                           QObject* parent = nullptr);
    ~WakeRecoveryController() override;

    void start();
    void stop();
    void handleSpeakerState(SpeakerIOState state);
    // The popup's buttons call these two.
    Q_INVOKABLE void manualFix();
    Q_INVOKABLE void resumeAutomaticRecovery();
    void setAutoRecovery(bool on);

    // The platform's events, also reachable for the source's tests.
    void willSleep();
    void didWake();

    WakeRecoveryStatus status() const { return status_; }
    int statusValue() const { return static_cast<int>(status_); }
    bool autoRecoveryEnabled() const { return autoRecoveryEnabled_; }
    AutomaticAttemptState automaticAttemptState() const { return automaticAttemptState_; }
    int automaticAttemptStateValue() const { return static_cast<int>(automaticAttemptState_); }
    bool automaticRecoveryPaused() const { return automaticAttemptState_ == AutomaticAttemptState::paused; }
    bool isSleeping() const { return isSleeping_; }
    bool stoppedWatchArmed() const { return stoppedWatchTask_.valid(); }

signals:
    void changed();

private:
    bool mayAct() const { return !isShutDown_ && !(autoRecoveryEnabled_ && isSleeping_); }
    void setStatus(WakeRecoveryStatus status);
    void setAttemptState(AutomaticAttemptState state);
    void cancelStoppedWatch();
    void pauseAutomaticRecovery(const std::string& reason);
    void armStoppedWatch();
    MainTask<> stoppedWatch(uint64_t generation);
    MainTask<> fixTask(uint64_t generation);
    // Waits for a blink in progress, then runs one when `mayStart` still holds; true when a
    // blink ran and completed.
    MainTask<bool> blinkAfterOthers(std::string source, std::function<bool()> mayContinue,
                                    std::function<bool()> mayStart, std::function<bool()> isCurrent);
    MainTask<bool> performVisibilityBlink(std::string source, std::function<bool()> isCurrent);
    // A change is asked for at once; when not complete then, a task waits until it is over
    // (false when the devices did not appear or go in time).
    bool requestVisibility(bool visible);
    bool visibilityComplete(bool visible) const;
    MainTask<bool> settleVisibility(bool visible);

    WakeRecoveryStatus status_ = WakeRecoveryStatus::idle;
    bool autoRecoveryEnabled_ = false;
    AutomaticAttemptState automaticAttemptState_ = AutomaticAttemptState::ready;
    SettingsStore& defaults_;
    Scheduler& scheduler_;
    const std::shared_ptr<SleepWakeSource> sleepWake_;
    const Probes probes_;
    const DiagnosticLog log_;
    bool observing_ = false;
    MainTask<> sequenceTask_;
    uint64_t sequenceGeneration_ = 0;
    MainTask<bool> visibilityBlinkTask_;
    uint64_t visibilityBlinkGeneration_ = 0;
    MainTask<> stoppedWatchTask_;
    uint64_t stoppedWatchGeneration_ = 0;
    bool isShutDown_ = false;
    bool isSleeping_ = false;
    VisibilityWait sleepWakeVisibility_;  // the hide before sleep, the show after wake
    // Declared last: destroying it ends every task before the fields they use go away.
    MainTaskGroup tasks_;
};

}  // namespace wexlo
