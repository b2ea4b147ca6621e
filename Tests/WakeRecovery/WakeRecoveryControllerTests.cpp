/*
 * Drives the wake recovery controller through sleep, wake, stalls and manual fixes, on a simulated
 * audio system and a clock that moves only when a test advances it. Speaker changes travel from
 * the simulation to the monitor, through the manual main queue, and on to the controller, which
 * answers by hiding and showing the devices. The fixture wraps those visibility calls to count
 * them, make them fail or delay their effect. Tests judge the outcome by controller state and by
 * exact log lines. Since nothing is delivered by itself, each step must be followed by settling or
 * advancing.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "AudioHAL/AudioObject.h"
#include "AudioHAL/Selectors.h"
#include "AudioHAL/Simulated/SimulatedAudioSystem.h"
#include "AudioHAL/Simulated/SimulatedMeetingApp.h"
#include "NCBarKit/Logging/CapturingLogSink.h"
#include "NCBarKit/MainThread/ManualMainQueue.h"
#include "NCBarKit/MainThread/ManualScheduler.h"
#include "NCBarKit/Settings/InMemorySettingsStore.h"
#include "NCBarKit/SpeakerIO/SpeakerIOMonitor.h"
#include "NCBarKit/WakeRecovery/WakeRecoveryController.h"
#include "NCCore/Devices/DeviceError.h"

namespace wexlo {
namespace {

using namespace std::chrono_literals;
using Attempt = WakeRecoveryController::AutomaticAttemptState;

// The platform's sleep and wake, driven by the test.
class ScriptedSleepWake final : public SleepWakeSource {
public:
    bool observe(std::function<void()> willSleep, std::function<void()> didWake) override {
        willSleep_ = std::move(willSleep);
        didWake_ = std::move(didWake);
        ++observations;
        return true;
    }
    void stopObserving() override { willSleep_ = didWake_ = nullptr; }
    void sleep() {
        if (willSleep_) willSleep_();
    }
    void wake() {
        if (didWake_) didWake_();
    }
    // Counts registrations, which shows whether a restarted controller subscribes again.
    int observations = 0;

private:
    std::function<void()> willSleep_, didWake_;
};

class WakeRecoveryTest : public ::testing::Test {
protected:
    WakeRecoveryTest() : system(std::make_shared<hal::SimulatedAudioSystem>()), backend(system) {
        system->addDevice({"phones", "Headphones", 0, 2});
        system->installDriver();
        // On by default here; a test that wants another starting value must write it before
        // calling make().
        settings.setBool(WakeRecoveryController::kAutoRecoveryKey, true);
    }
    ~WakeRecoveryTest() override {
        if (controller) {
            // Both the controller and the monitor are stopped before the queue is drained, while
            // the objects their callbacks refer to still exist.
            controller->stop();
        }
        monitor.stop();
        mainQueue->runPending();  // undelivered notifications hold the queue
    }

    // The application's wiring: real probes, except where a test breaks `setVisible`.
    void make() {
        WakeRecoveryController::Probes probes = WakeRecoveryController::Probes::standard();
        // Copied out before the member is replaced; otherwise the wrapper would end up calling
        // itself.
        auto show = probes.setVisible;
        probes.setVisible = [this, show](bool visible) {
            // Failed attempts are counted too, since the increment comes before the throw. The
            // retry tests rely on this.
            ++visibilityWrites;
            if (visible && failShows > 0) {
                // Each failure uses up one, so a value of 1 breaks the first show and lets its
                // retry through. Hides are not affected.
                --failShows;
                throw DeviceError::osStatus("setting Wexlo device visibility", hal::kUnspecifiedError);
            }
            // Reached only by requests that did not throw, so a failed show does not restart the
            // lag.
            requestedAt = clock->now();
            show(visible);
        };
        // The simulated system changes at once; an audio server takes its time.
        auto progress = probes.visibilityProgress;
        // Reports pending until the lag for that direction has passed since the last request, then
        // asks the real probe. With hideLag at 800 ms, a hide requested at 0 is pending at 790 ms
        // and can be complete at 800 ms.
        probes.visibilityProgress = [this, progress](bool visible) {
            const auto lag = visible ? showLag : hideLag;
            return clock->now() - requestedAt < lag ? WexloDeviceVisibility::Progress::pending : progress(visible);
        };
        controller = std::make_unique<WakeRecoveryController>(settings, scheduler, sleepWake, probes,
                                                              DiagnosticLog(LogCategory::speakerIO, sink));
        // Connected before the monitor starts, so its first state change is not lost, and after
        // the controller exists, because the handler uses it.
        monitor.onStateChange = [this](SpeakerIOState state) { controller->handleSpeakerState(state); };
        monitor.start();
        controller->start();
        settle();
    }
    // Delivers notifications and lets tasks due now run, until nothing is left.
    void settle() {
        do {
            clock->advance(0ms);
        } while (mainQueue->runPending() > 0);
    }
    void advance(std::chrono::milliseconds by) {
        clock->advance(by);
        settle();
    }
    // The meeting application re-opens devices on its own thread.
    void waitForApp(bool connected) {
        app.settle();
        ASSERT_EQ(app.outputConnected(), connected);
        settle();
    }
    std::vector<std::string> lines() { return sink->messages(LogCategory::speakerIO); }
    std::vector<std::string> wakeLines() {
        auto all = lines();
        // Searching backwards from position 0 can match only at the start, so this drops the lines
        // without the prefix.
        std::erase_if(all, [](const std::string& line) { return line.rfind("wake-recovery: ", 0) != 0; });
        return all;
    }
    long count(const std::string& line) {
        auto all = lines();
        return std::count(all.begin(), all.end(), line);
    }
    bool logged(const std::string& line) {
        auto all = lines();
        return std::find(all.begin(), all.end(), line) != all.end();
    }
    // Brings a test to the common starting point: the application reconnected after a sleep and
    // wake, then its output stalled and the monitor saw the speaker stop. The log is cleared just
    // before the sleep, so it starts with that cycle. With auto-recovery on, the cycle itself has
    // already written one hide and one show.
    void stallAfterWake() {
        app.start();
        waitForApp(true);
        sink->clear();
        sleepWake->sleep();
        settle();
        sleepWake->wake();
        waitForApp(true);
        app.stallOutput();
        settle();
        ASSERT_EQ(monitor.state(), SpeakerIOState::stopped);
    }

    std::shared_ptr<hal::SimulatedAudioSystem> system;
    hal::ScopedBackend backend;
    std::shared_ptr<hal::ManualClock> clock = std::make_shared<hal::ManualClock>();
    ManualScheduler scheduler{clock};
    std::shared_ptr<ManualMainQueue> mainQueue = std::make_shared<ManualMainQueue>();
    std::shared_ptr<CapturingLogSink> sink = std::make_shared<CapturingLogSink>();
    InMemorySettingsStore settings;
    std::shared_ptr<ScriptedSleepWake> sleepWake = std::make_shared<ScriptedSleepWake>();
    hal::SimulatedMeetingApp app{system, 4242, "com.example.meeting"};
    SpeakerIOMonitor monitor{mainQueue, DiagnosticLog(LogCategory::speakerIO, sink)};
    std::unique_ptr<WakeRecoveryController> controller;
    int visibilityWrites = 0;
    int failShows = 0;
    hal::ManualClock::time_point requestedAt;
    // Zero means a change takes effect at once. Tests that need a slow server set these after
    // make().
    std::chrono::nanoseconds hideLag{0}, showLag{0};
};

// The timeline after the stall is 10 s to the poll that fires, 0.5 s hidden, then 2 s until the
// verdict, so recovery is confirmed 12.5 s in.
TEST_F(WakeRecoveryTest, StoppedWatchBlinksAStalledMeetingOutputBackToLife) {
    make();
    stallAfterWake();
    EXPECT_TRUE(controller->stoppedWatchArmed());
    // Read before the blink because the device gets a new number when it is shown again. The
    // context line must carry the old number, as it describes the state before the hide.
    const hal::ObjectID speakerBefore = system->deviceID("WexloSpeaker_UID");

    advance(10s);  // the poll sees the meeting rendering into a speaker without IO and fires
    EXPECT_EQ(controller->automaticAttemptState(), Attempt::checking);
    advance(500ms);  // shown again: the application re-opens its output
    waitForApp(true);
    EXPECT_NE(system->deviceID("WexloSpeaker_UID"), speakerBefore);
    EXPECT_EQ(monitor.state(), SpeakerIOState::running);
    EXPECT_EQ(controller->automaticAttemptState(), Attempt::checking);  // running does not decide
    advance(2s);
    EXPECT_EQ(controller->automaticAttemptState(), Attempt::ready);
    EXPECT_FALSE(controller->stoppedWatchArmed());

    const auto all = wakeLines();
    ASSERT_GE(all.size(), 4u);
    EXPECT_EQ(std::vector<std::string>(all.begin(), all.begin() + 4),
              (std::vector<std::string>{"wake-recovery: will sleep", "wake-recovery: auto-recovery hide",
                                        "wake-recovery: did wake", "wake-recovery: auto-recovery show ok"}));
    // Whether wake itself found the speaker stopped depends on how fast the application re-opened
    // it; the watch that matters is the one armed by the stall.
    const auto armed = std::find(all.rbegin(), all.rend(), "wake-recovery: stopped-watch armed");
    // The search runs from the end, so it finds the last arming. The base of a reverse iterator
    // lies one past its element, hence the minus one below.
    ASSERT_NE(armed, all.rend());
    EXPECT_EQ(std::vector<std::string>(armed.base() - 1, all.end()),
              (std::vector<std::string>{
                  "wake-recovery: stopped-watch armed",
                  "wake-recovery: stopped-watch trigger active",
                  "wake-recovery: firing visibility blink (stopped-watch 1/1)",
                  "wake-recovery: stopped-watch blink context: pid=4242 bundle=com.example.meeting runningOutput=1 "
                  "outputs=[" +
                      std::to_string(speakerBefore) + "(wexlo-speaker)]",
                  "wake-recovery: visibility blink (stopped-watch) hide ok, show ok",
                  "wake-recovery: stopped-watch verification blinkCompleted=true speakerRunning=true",
                  "wake-recovery: stopped-watch recovered",
              }));
}

// Sleep and wake are still logged with the setting off, but even a minute with a stopped speaker
// causes no visibility write and arms no watch.
TEST_F(WakeRecoveryTest, WithAutoRecoveryOffSleepAndWakeLeaveTheDevicesAlone) {
    settings.setBool(WakeRecoveryController::kAutoRecoveryKey, false);
    make();
    stallAfterWake();
    advance(60s);
    EXPECT_EQ(visibilityWrites, 0);
    EXPECT_FALSE(controller->stoppedWatchArmed());
    EXPECT_EQ(wakeLines(), (std::vector<std::string>{"wake-recovery: will sleep", "wake-recovery: did wake"}));
}

TEST_F(WakeRecoveryTest, UnconfirmedBlinkPausesUntilTheUserResumes) {
    make();
    stallAfterWake();
    app.stop();  // the meeting renders nothing: the watch keeps polling
    settle();
    advance(10s);
    advance(10s);
    advance(10s);
    EXPECT_TRUE(controller->stoppedWatchArmed());
    // Three polls found the trigger inactive but only one line was written, so repeated results do
    // not fill the log.
    EXPECT_EQ(count("wake-recovery: stopped-watch trigger inactive"), 1);

    // It renders again, but will not re-open the speaker after the blink.
    system->setProcessRunning(4242, true, true);
    advance(10s);
    advance(500ms);
    advance(2s);
    EXPECT_EQ(controller->automaticAttemptState(), Attempt::paused);
    EXPECT_TRUE(logged("wake-recovery: stopped-watch verification blinkCompleted=true speakerRunning=false"));
    EXPECT_TRUE(logged("wake-recovery: stopped-watch paused; reconnection not confirmed; manual action required"));
    EXPECT_FALSE(controller->stoppedWatchArmed());
    // Passed straight to the controller, because the speaker is already stopped and the monitor
    // has no change to report.
    controller->handleSpeakerState(SpeakerIOState::stopped);  // paused: no new watch
    EXPECT_FALSE(controller->stoppedWatchArmed());

    controller->resumeAutomaticRecovery();
    EXPECT_EQ(controller->automaticAttemptState(), Attempt::ready);
    EXPECT_TRUE(logged("wake-recovery: automatic recovery resumed by user"));
    // Resuming looks at the current speaker state and does not wait for the next change.
    EXPECT_TRUE(controller->stoppedWatchArmed());  // the speaker is still stopped
}

TEST_F(WakeRecoveryTest, SleepDuringVerificationPausesAndResetsTheStatus) {
    make();
    stallAfterWake();
    advance(10s);
    advance(500ms);
    ASSERT_EQ(controller->automaticAttemptState(), Attempt::checking);
    // This falls after the blink's show but before the 2 s verdict. Advancing 10 s afterwards
    // passes that deadline, and no recovery may be logged.
    sleepWake->sleep();
    settle();
    EXPECT_EQ(controller->automaticAttemptState(), Attempt::paused);
    EXPECT_EQ(controller->status(), WakeRecoveryStatus::idle);
    EXPECT_TRUE(logged("wake-recovery: stopped-watch paused; verification interrupted; manual action required"));
    advance(10s);
    EXPECT_FALSE(logged("wake-recovery: stopped-watch recovered"));
}

// The hide is at 0, the show at 500 ms throws, and the retry at 1000 ms works. The fix is then
// judged within the next 5 s.
TEST_F(WakeRecoveryTest, AFailedShowIsRetriedOnceHalfASecondLater) {
    make();
    stallAfterWake();
    failShows = 1;
    controller->manualFix();
    EXPECT_EQ(controller->status(), WakeRecoveryStatus::fixing);
    advance(500ms);
    EXPECT_FALSE(logged("wake-recovery: visibility blink (manual) hide ok, show ok"));
    EXPECT_EQ(system->deviceID("WexloSpeaker_UID"), 0u);  // still hidden after the failed show
    advance(500ms);
    EXPECT_TRUE(logged("wake-recovery: visibility blink (manual) hide ok, show ok"));
    waitForApp(true);
    advance(5s);
    EXPECT_EQ(controller->status(), WakeRecoveryStatus::fixed);
    EXPECT_TRUE(logged("wake-recovery: manual fix recovered"));
}

// An audio server that takes its time over each change: how long a blink waits, and for what.
struct BlinkCase {
    const char* name;
    std::chrono::nanoseconds hideLag, showLag;
    std::vector<std::pair<std::chrono::milliseconds, int>> writesAt;  // visibility writes by then
    const char* result;
    std::chrono::milliseconds resultAt;
};
// Longer than the 9 s the longest case runs, so the change stays pending throughout.
constexpr auto kNever = std::chrono::hours(1);
// In the first case the hide completes at 800 ms and the show follows 500 ms later, at 1300 ms. In
// the second the hide runs out at 3000 ms and writes stay at 1. In the third the show goes out at
// 500 ms, runs out at 3500 ms, is retried at 4000 ms and runs out again at 7000 ms.
const BlinkCase kBlinkCases[] = {
    {"slow hide: the half second starts once the devices are gone",
     800ms,
     0ns,
     {{790ms, 1}, {1290ms, 1}, {1310ms, 2}},
     "hide ok, show ok",
     1300ms},
    {"hide never completes: no show after its 3 s",
     kNever,
     0ns,
     {{2990ms, 1}, {6000ms, 1}},
     "hide failed, show failed-or-skipped",
     3000ms},
    {"show never completes: 3 s, then one retry half a second later",
     0ns,
     kNever,
     {{490ms, 1}, {510ms, 2}, {3990ms, 2}, {4010ms, 3}, {6990ms, 3}, {9000ms, 3}},
     "hide ok, show failed-or-skipped",
     7000ms},
};

class WakeRecoveryBlinkTest : public WakeRecoveryTest, public ::testing::WithParamInterface<BlinkCase> {};

TEST_P(WakeRecoveryBlinkTest, EachChangeIsWaitedForWithinItsLimitWhileTheLoopRuns) {
    const BlinkCase& c = GetParam();
    make();
    stallAfterWake();
    // Set only after the stall has been staged, so the sleep and wake in it are not slowed down.
    hideLag = c.hideLag;
    showLag = c.showLag;
    // Drops the hide and show already written by that sleep and wake, leaving the blink's own
    // writes.
    visibilityWrites = 0;
    const auto start = clock->now();
    const std::string line = std::string("wake-recovery: visibility blink (manual) ") + c.result;
    controller->manualFix();
    settle();
    for (const auto& [at, writes] : c.writesAt) {
        // The table holds absolute times, so each step advances by the remainder: from 790 ms to
        // 1290 ms is 500 ms. The entries must therefore be in ascending order.
        advance(std::chrono::duration_cast<std::chrono::milliseconds>(start + at - clock->now()));
        EXPECT_EQ(visibilityWrites, writes) << "at " << at.count() << " ms";
        EXPECT_EQ(logged(line), at >= c.resultAt) << "at " << at.count() << " ms";
    }
}

// Test names come from the index because the case descriptions contain spaces and punctuation,
// which GoogleTest does not accept in names.
INSTANTIATE_TEST_SUITE_P(SlowServer, WakeRecoveryBlinkTest, ::testing::ValuesIn(kBlinkCases),
                         [](const auto& info) { return "case" + std::to_string(info.index); });

// The hide is logged at 400 ms, when its lag ends, not when it is requested. The show never
// completes, so it is reported as failed at exactly 2990 + 10 = 3000 ms.
TEST_F(WakeRecoveryTest, SleepAndWakeLogTheirChangesOnlyOnceTheDevicesFollowed) {
    make();
    hideLag = 400ms;
    sleepWake->sleep();
    settle();
    EXPECT_FALSE(logged("wake-recovery: auto-recovery hide"));
    advance(400ms);
    EXPECT_TRUE(logged("wake-recovery: auto-recovery hide"));
    showLag = std::chrono::hours(1);
    sleepWake->wake();
    advance(2990ms);
    EXPECT_FALSE(logged("wake-recovery: auto-recovery show failed"));
    advance(10ms);
    EXPECT_TRUE(logged("wake-recovery: auto-recovery show failed")) << "the devices did not appear within 3 s";
}

TEST_F(WakeRecoveryTest, AManualFixWhoseShowsFailPausesAutomaticAttempts) {
    make();
    stallAfterWake();
    // Breaks the show at 500 ms and its only retry at 1000 ms, so the blink has failed after 1 s.
    // The verdict 5 s later also stops automatic attempts, not just the manual one.
    failShows = 2;
    controller->manualFix();
    advance(1s);
    EXPECT_TRUE(logged("wake-recovery: visibility blink (manual) hide ok, show failed-or-skipped"));
    advance(5s);
    EXPECT_EQ(controller->status(), WakeRecoveryStatus::fixFailed);
    EXPECT_EQ(controller->automaticAttemptState(), Attempt::paused);
    EXPECT_TRUE(
        logged("wake-recovery: stopped-watch paused; manual reconnection not confirmed; manual action required"));
    EXPECT_TRUE(logged("wake-recovery: manual fix not recovered"));
}

TEST_F(WakeRecoveryTest, AManualFixCancelsTheWatchAndIgnoresASecondPress) {
    make();
    stallAfterWake();
    ASSERT_TRUE(controller->stoppedWatchArmed());
    controller->manualFix();
    EXPECT_FALSE(controller->stoppedWatchArmed());
    // Pressed while the first fix is still running; the counts below show that it starts no second
    // blink.
    controller->manualFix();
    advance(500ms);
    waitForApp(true);
    advance(10s);  // the cancelled watch neither polls nor fires
    EXPECT_EQ(count("wake-recovery: manual fix requested"), 1);
    EXPECT_EQ(count("wake-recovery: firing visibility blink (manual)"), 1);
    EXPECT_FALSE(logged("wake-recovery: stopped-watch trigger active"));
    EXPECT_EQ(controller->status(), WakeRecoveryStatus::fixed);
}

TEST_F(WakeRecoveryTest, ResumeWithoutTheSpeakerIsDeferred) {
    make();
    stallAfterWake();
    failShows = 2;
    controller->manualFix();
    // Covers the failed blink of 1 s and the 5 s until the fix is judged, which leaves the
    // controller paused.
    advance(6s);
    ASSERT_EQ(controller->automaticAttemptState(), Attempt::paused);
    system->uninstallDriver();
    settle();
    controller->resumeAutomaticRecovery();
    EXPECT_EQ(controller->automaticAttemptState(), Attempt::paused);
    // The deferral must be the newest line, and the state stays paused, so the user has to resume
    // again once the speaker is back.
    EXPECT_EQ(lines().back(), "wake-recovery: automatic recovery resume deferred (speaker unavailable)");
}

TEST_F(WakeRecoveryTest, TheAutoRecoverySettingIsStoredAndReadBack) {
    settings.setString(WakeRecoveryController::kAutoRecoveryKey, "yes");  // not a boolean: off
    make();
    EXPECT_FALSE(controller->autoRecoveryEnabled());
    app.start();
    waitForApp(true);
    // The stall comes without any sleep or wake, so arming later depends on the setting and the
    // speaker state alone.
    app.stallOutput();
    settle();
    EXPECT_FALSE(controller->stoppedWatchArmed());
    controller->setAutoRecovery(true);
    EXPECT_EQ(settings.boolValue(WakeRecoveryController::kAutoRecoveryKey), true);
    EXPECT_TRUE(logged("wake-recovery: auto-recovery enabled"));
    EXPECT_TRUE(controller->stoppedWatchArmed());  // the speaker is stopped right now
    // Turning the setting off disarms a watch that is already running, besides storing the value.
    controller->setAutoRecovery(false);
    EXPECT_FALSE(controller->stoppedWatchArmed());
    EXPECT_EQ(settings.boolValue(WakeRecoveryController::kAutoRecoveryKey), false);
    controller->stop();
    controller->start();
    // One registration came from make() and one from the restart.
    EXPECT_EQ(sleepWake->observations, 2);
}

}  // namespace
}  // namespace wexlo
