/*
 * Coordinates the application's life: launch, driver maintenance, recovery after an audio server
 * restart, and quit. Launch creates the guard, wake recovery and interface, connects the hooks,
 * asks for the virtual devices to be shown and starts the send and receive routes once that wait
 * ends. Driver maintenance records what was active and pauses it; the routes return either through
 * the restore action handed to the driver or through a series of visibility attempts after a
 * server restart. Quitting cancels the waits, stops the routes and hides the devices. Deferred
 * callbacks hold a weak pointer and do nothing once the delegate is gone.
 */
#include "NCBarKit/App/AppDelegate.h"

#include <csignal>
#include <cstdio>

#include <QCoreApplication>
#include <QGuiApplication>
#include <QPointer>
#include <QQuickItem>
#include <QSystemTrayIcon>

#include "NCBarKit/Driver/DriverController.h"
#include "NCBarKit/Logging/DiagnosticLog.h"
#include "NCBarKit/LoginItem/LaunchAtLoginController.h"
#include "NCBarKit/MainThread/Scheduler.h"
#include "NCBarKit/MainThread/SignalSource.h"
#include "NCBarKit/Measurement/MeasurementError.h"
#include "NCBarKit/OutputGuard/DefaultOutputGuard.h"
#include "NCBarKit/Routes/Selection.h"
#include "NCBarKit/SpeakerIO/SpeakerIOMonitor.h"
#include "NCBarKit/StatusItem/StatusItemController.h"
#include "NCBarKit/Updater/UpdaterController.h"
#include "NCBarKit/Views/PopoverWindow.h"
#include "NCBarKit/Views/RouteLevelReader.h"
#include "NCBarKit/WakeRecovery/WakeRecoveryController.h"
#include "NCCore/Devices/VirtualAppIO.h"
#include "NCCore/Devices/WexloDeviceVisibility.h"

namespace wexlo {

// Only stores its collaborators. The default output guard and wake recovery arrive as factories
// and stay null until launch calls buildStatusItemAndLazyMembers, which is why
// applicationWillTerminate tests both.
AppDelegate::AppDelegate(std::shared_ptr<SettingsStore> defaults, std::unique_ptr<SendController> send,
                         std::unique_ptr<RecvController> recv, Integration integration, Environment environment,
                         QObject* parent)
    : QObject(parent),
      defaults_(std::move(defaults)),
      send_(std::move(send)),
      recv_(std::move(recv)),
      driver_(std::move(integration.driver)),
      updater_(std::move(integration.updater)),
      launchAtLogin_(std::move(integration.launchAtLogin)),
      speakerIOMonitor_(std::move(integration.speakerIOMonitor)),
      environment_(std::move(environment)),
      makeDefaultOutputGuard_(std::move(integration.makeDefaultOutputGuard)),
      makeWakeRecovery_(std::move(integration.makeWakeRecovery)),
      scheduler_(std::move(integration.scheduler)) {}

AppDelegate::~AppDelegate() {
    // Hooks stored in longer-lived objects must not reach a delegate that is gone.
    visibilityTask_.cancel();
    launchVisibility_.cancel();
    restartVisibility_.cancel();
    quitVisibility_.cancel();
    if (driver_) {
        driver_->willRestartCoreAudio = nullptr;
        driver_->onCoreAudioRestarted = nullptr;
    }
}

AppDelegate::Environment AppDelegate::processEnvironment() {
    Environment environment;
    environment.variables = RuntimeMeasurement::processEnvironment();
    // Exceptions become false so that callers can branch on the result. True means only that the
    // request went through; whether the devices have appeared or gone is learned by polling
    // devicesProgress.
    environment.setDevicesVisible = [](bool visible) {
        try {
            WexloDeviceVisibility::request(visible);
            return true;
        } catch (const std::exception&) {
            return false;
        }
    };
    environment.devicesProgress = [](bool visible) { return WexloDeviceVisibility::progress(visible); };
    environment.requestTerminate = [] { QCoreApplication::quit(); };
    environment.trayAvailable = [] { return QSystemTrayIcon::isSystemTrayAvailable(); };
    // Qt's offscreen and minimal platforms show the user no windows, so they do not count as a
    // desktop to open one on.
    environment.desktopSession = [] {
        const QString platform = QGuiApplication::platformName();
        return platform != QLatin1String("offscreen") && platform != QLatin1String("minimal");
    };
    environment.warn = [](const std::string& line) { std::fprintf(stderr, "warning: %s\n", line.c_str()); };
    environment.appIOResolvable = [] { return VirtualAppIO::isResolvable(); };
    return environment;
}

void AppDelegate::applicationDidFinishLaunching() {
    // L1: no window and no taskbar entry; the application keeps running without one.
    if (auto* app = QCoreApplication::instance()) app->setProperty("quitOnLastWindowClosed", false);
    configureEngines();  // L2

    // Must come before the hooks below, which dereference the guard and wake recovery created
    // here.
    buildStatusItemAndLazyMembers();  // I1

    // I2: the guard moved the system default; a following receive route goes along.
    QPointer<AppDelegate> weak(this);
    defaultOutputGuard_->onWriteback = [weak] {
        if (weak && weak->recv_->isFollowMonitorArmed()) weak->recv_->reconcileSystemDefault();
    };

    // I3
    driver_->willRestartCoreAudio = [weak]() -> DriverController::RestoreAction {
        // An empty action rather than a null one, so the result can still be called.
        if (!weak) return [] {};
        return weak->beginDriverMaintenance();
    };
    driver_->onCoreAudioRestarted = [weak] {
        if (weak) weak->reapplyVisibilityAfterCoreAudioRestart();
    };

    installSignalHandlers();  // L3

    // I4, I5
    WakeRecoveryController* wake = wakeRecovery_.get();
    // `wake` is a bare pointer to an object the delegate owns, so the weak test has to come before
    // its use.
    speakerIOMonitor_->onStateChange = [weak, wake](SpeakerIOState state) {
        if (weak) wake->handleSpeakerState(state);
    };
    // Started only after the handler is set, so the first state change is not missed.
    speakerIOMonitor_->start();
    wakeRecovery_->start();

    // L4: while asleep with automatic recovery, the wake step shows the devices. Without an
    // audio server there is nothing to show yet. The routes start once the devices are there (or
    // the wait ran out), with the event loop running meanwhile.
    if (!(wakeRecovery_->autoRecoveryEnabled() && wakeRecovery_->isSleeping()) &&
        environment_.setDevicesVisible(true)) {
        launchVisibility_.start(*scheduler_, true, environment_.devicesProgress, [weak](bool reached) {
            if (!weak) return;
            if (reached) appDiagnosticLog()("virtual devices shown");
            weak->finishLaunching();
        });
        return;
    }
    // Reached when the show request failed or when the machine is asleep with automatic recovery
    // on. The launch then completes without waiting for devices.
    finishLaunching();
}

// Runs either directly from launch or from the end of the visibility wait, whether or not the
// devices appeared. Both routes are brought up before either starts, since bringUp lifts the
// maintenance stop and records the present devices.
void AppDelegate::finishLaunching() {
    // L5 with the guard between bringing up and starting.
    bringUpSend();
    bringUpRecv();
    defaultOutputGuard_->start();
    send_->startIfNeeded();
    recv_->startIfNeeded();

    startMeasurementIfRequested();  // I6
}

// The guard and wake recovery are created first because the status item's collaborators take
// references to both.
void AppDelegate::buildStatusItemAndLazyMembers() {
    QPointer<AppDelegate> weak(this);
    // The guard gets a function rather than a value, so it sees the receive route's selection as
    // it is at the time of asking.
    defaultOutputGuard_ = makeDefaultOutputGuard_([weak]() -> std::optional<std::string> {
        if (!weak) return std::nullopt;
        return weak->recv_->selectedUID();
    });
    wakeRecovery_ = makeWakeRecovery_();

    const bool tray = environment_.trayAvailable();
    // An unset desktopSession hook counts as having no desktop.
    const bool desktop = environment_.desktopSession && environment_.desktopSession();
    // With neither tray nor desktop, status goes to stderr and statusItemController_ stays null,
    // so its other users must test it. With a desktop alone the interface becomes a normal window;
    // a tray takes precedence over both.
    if (!tray && !desktop) {
        environment_.warn("no system tray is available; Wexlo runs without its status item");
        headlessStatus_ = std::make_unique<HeadlessStatusLines>(
            *send_, *recv_, [](const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); });
        return;
    }
    StatusItemController::Collaborators collaborators{*send_,
                                                      *recv_,
                                                      *driver_,
                                                      *updater_,
                                                      *launchAtLogin_,
                                                      *defaultOutputGuard_,
                                                      *speakerIOMonitor_,
                                                      *wakeRecovery_,
                                                      *defaults_,
                                                      environment_.versionText,
                                                      environment_.requestTerminate};
    statusItemController_ = std::make_unique<StatusItemController>(
        std::move(collaborators),
        tray ? StatusItemController::Presence::trayIcon : StatusItemController::Presence::normalWindow);
    // Without a tray icon there is nothing to click, so the window is opened at once.
    if (!tray) {
        environment_.warn("no system tray is available; Wexlo opens as a window");
        statusItemController_->togglePopover();
    }
}

// Runs before any route starts, so both begin with the engine set here. Settings under the stale
// keys are deleted at each launch.
void AppDelegate::configureEngines() {
    for (const char* key : staleKeys) defaults_->remove(key);
    send_->setEngine(EngineKind::dfn3);
    recv_->setEngine(EngineKind::dfn3);
}

void AppDelegate::installSignalHandlers() {
    // A second call would install another source for each signal, so it does nothing.
    if (!signalSources_.empty()) return;
    for (int signalNumber : {SIGINT, SIGTERM}) {
        // Captures `this` directly because the delegate owns these sources.
        // applicationWillTerminate also calls fullStop, so that function has to tolerate being
        // repeated on a stopped route.
        signalSources_.push_back(std::make_unique<SignalSource>(signalNumber, [this] {
            fullStop(*send_);
            fullStop(*recv_);
            environment_.requestTerminate();
        }));
    }
}

// `hidden` may be empty. Otherwise it is called at once when the hide request fails, or when the
// wait ends, whether the devices went away or time ran out, so a failure to hide does not block
// quitting.
void AppDelegate::applicationWillTerminate(std::function<void()> hidden) {
    // A launch or a restart still waiting for the devices goes no further.
    launchVisibility_.cancel();
    restartVisibility_.cancel();
    visibilityTask_.cancel();
    if (runtimeMeasurement_) runtimeMeasurement_->cancelSource();
    fullStop(*send_);
    fullStop(*recv_);
    // The guard is stopped before the hide request, so it is no longer active when hiding the
    // devices may move the system default.
    if (defaultOutputGuard_) defaultOutputGuard_->stop();
    speakerIOMonitor_->stop();
    if (wakeRecovery_) wakeRecovery_->stop();
    if (!environment_.setDevicesVisible(false)) {
        quitVisibility_.cancel();
        if (hidden) hidden();
        return;
    }
    // The callback captures only `hidden` and touches nothing of the delegate.
    quitVisibility_.start(*scheduler_, false, environment_.devicesProgress, [hidden](bool reached) {
        if (reached) appDiagnosticLog()("virtual devices hidden");
        if (hidden) hidden();
    });
}

// Everything that could bring the route back, such as the follow monitor, the recovery timer and
// the arrival watches, is switched off before the pipeline is torn down. In the opposite order one
// of them could restart the route in between.
void AppDelegate::fullStop(RouteController& route) {
    route.disarmFollowMonitor();
    route.setFollowCaption(std::nullopt);
    route.cancelRecoveryTimer();
    route.clearEpisode();
    route.disarmArrivalWatches();
    route.tearDownPipeline();
}

// Prepares a route without starting it: lifts the maintenance stop and records the devices present
// now. `inputs` picks the side, true for send and false for receive.
void AppDelegate::bringUp(RouteController& route, bool inputs) {
    route.setMaintenanceStopped(false);
    const auto devices = route.deviceProvider()();
    route.rememberDevices(inputs ? Selection::inputDevices(devices) : Selection::outputDevices(devices));
}

void AppDelegate::bringUpSend() { bringUp(*send_, true); }
void AppDelegate::bringUpRecv() { bringUp(*recv_, false); }

// Pauses both routes for a driver operation and returns the action that undoes it. The snapshot
// has to come first, because the stops below change the very states it records.
std::function<void()> AppDelegate::beginDriverMaintenance() {
    const DriverMaintenanceSnapshot snapshot{
        send_->isRunning(),
        recv_->isRunning(),
        send_->isRecovering(),
        recv_->isRecovering(),
        send_->isFollowMonitorArmed(),
        recv_->isFollowMonitorArmed(),
        defaultOutputGuard_->isRunning(),
    };
    // Kept for finishVisibilityRecovery, which has no access to the snapshot. A route counts as
    // paused if it was running or recovering: a send route that was only recovering gives
    // sendWasPaused true, and an idle receive route with an armed monitor gives recvWasPaused
    // false but keeps its follow flag.
    driverMaintenanceWindow_ = {true, snapshot.sendFollowMonitorWasArmed, snapshot.recvFollowMonitorWasArmed,
                                snapshot.sendWasRunning || snapshot.sendWasRecovering,
                                snapshot.recvWasRunning || snapshot.recvWasRecovering};
    defaultOutputGuard_->stop();
    // An active route is suspended with a reason. An idle one is stopped completely, which also
    // disarms its follow monitor, so only the snapshot and the window remember that it was
    // following.
    const auto pause = [](RouteController& route, bool wasRunning, bool wasRecovering) {
        if (wasRunning || wasRecovering) {
            route.suspendForMaintenance(kMaintenanceReason);
        } else {
            // The flag is set before stopping, and bringUp clears it later.
            route.setMaintenanceStopped(true);
            fullStop(route);
        }
    };
    pause(*send_, snapshot.sendWasRunning, snapshot.sendWasRecovering);
    pause(*recv_, snapshot.recvWasRunning, snapshot.recvWasRecovering);
    QPointer<AppDelegate> weak(this);
    return [weak, snapshot] {
        if (weak) weak->restoreAfterMaintenance(snapshot);
    };
}

// Returns to the recorded state, so a route that was neither running, recovering nor following
// stays stopped.
void AppDelegate::restoreAfterMaintenance(const DriverMaintenanceSnapshot& snapshot) {
    // The window is cleared because its flags are used up here; a later visibility recovery must
    // not resume routes from them.
    driverMaintenanceWindow_ = {};
    bringUpSend();
    bringUpRecv();
    // Recovering is tested before running, so a route that was both is retried rather than merely
    // started.
    const auto resume = [](RouteController& route, bool wasRecovering, bool wasRunning, bool wasFollowing) {
        if (wasRecovering) {
            route.retry();
        } else if (wasRunning || wasFollowing) {
            route.startIfNeeded();
        }
    };
    resume(*send_, snapshot.sendWasRecovering, snapshot.sendWasRunning, snapshot.sendFollowMonitorWasArmed);
    resume(*recv_, snapshot.recvWasRecovering, snapshot.recvWasRunning, snapshot.recvFollowMonitorWasArmed);
    // Last, and only if it ran before; finishVisibilityRecovery by contrast starts the guard
    // without asking.
    if (snapshot.defaultOutputGuardWasRunning) defaultOutputGuard_->start();
}

void AppDelegate::reapplyVisibilityAfterCoreAudioRestart() { visibilityAttempt(0); }

// Schedules one attempt after the delay for its index, which must be within kDelays. The next is
// scheduled only when this one reports its outcome, so attempts do not overlap. Storing each task
// in visibilityTask_ lets quitting or destruction cancel the pending one.
void AppDelegate::visibilityAttempt(size_t index) {
    QPointer<AppDelegate> weak(this);
    visibilityTask_ = scheduler_->after(DriverRecovery::kDelays[index], [weak, index] {
        if (!weak) return;
        weak->attemptVisibility([weak, index](DriverRecovery::Attempt outcome) {
            if (!weak) return;
            constexpr size_t attempts = std::size(DriverRecovery::kDelays);
            // The last entry has no successor, so its retry falls through as the final outcome.
            // With three delays, a retry at index 2 ends the series because 2 + 1 is not below 3.
            if (outcome == DriverRecovery::Attempt::retry && index + 1 < attempts) {
                weak->visibilityAttempt(index + 1);
                return;
            }
            weak->finishVisibilityRecovery(outcome);
        });
    });
}

// Reports through `outcome`, either immediately or after the visibility wait. Being asleep with
// automatic recovery on uses up an attempt without requesting anything.
void AppDelegate::attemptVisibility(std::function<void(DriverRecovery::Attempt)> outcome) {
    if ((wakeRecovery_->autoRecoveryEnabled() && wakeRecovery_->isSleeping()) ||
        !environment_.setDevicesVisible(true)) {
        outcome(DriverRecovery::Attempt::retry);
        return;
    }
    QPointer<AppDelegate> weak(this);
    restartVisibility_.start(*scheduler_, true, environment_.devicesProgress, [weak, outcome](bool reached) {
        if (!weak) return;
        // Seeing the devices is not enough: the App IO device must also resolve, or the attempt
        // counts as a retry.
        outcome(reached && weak->environment_.appIOResolvable() ? DriverRecovery::Attempt::succeeded
                                                                : DriverRecovery::Attempt::retry);
    });
}

void AppDelegate::finishVisibilityRecovery(DriverRecovery::Attempt outcome) {
    // Copied and then cleared before the routes are touched, so the flags serve one recovery only.
    const DriverMaintenanceWindow window = driverMaintenanceWindow_;
    driverMaintenanceWindow_ = {};
    if (outcome != DriverRecovery::Attempt::abandoned) {
        bringUpSend();
        bringUpRecv();
        defaultOutputGuard_->start();
        // Attempts that ran out end the wait here, not the routes': those paused for the
        // operation, following or recovering start once App IO is back, however late.
        const bool succeeded = outcome == DriverRecovery::Attempt::succeeded;
        const auto resume = [succeeded](RouteController& route, bool wasPaused, bool wasFollowing) {
            if (succeeded) {
                // Success retries both routes whatever they did before; the window's flags matter
                // only when the attempts ran out.
                route.retry();
            } else if (wasPaused || wasFollowing || route.isRecovering()) {
                route.resumeWhenVirtualDevicesReturn();
            }
        };
        resume(*send_, window.sendWasPaused, window.sendFollowMonitorWasArmed);
        resume(*recv_, window.recvWasPaused, window.recvFollowMonitorWasArmed);
    }
    // Reported for every outcome and after the routes have been dealt with, so the driver
    // controller is not left waiting for a recovery that failed.
    driver_->recoveryCompleted();
}

void AppDelegate::raiseInterface() {
    // Does nothing in a headless run, where no controller exists.
    if (statusItemController_) statusItemController_->showPopover();
}

// Gathers the state of both routes and, if there is an interface, of its windows and level meters.
// In a headless run the interface part keeps its defaults.
RuntimeMeasurementState AppDelegate::captureMeasurement() const {
    RuntimeMeasurementState state;
    state.mode = "performance";
    state.processingDeadlineMs = 2.0;
    state.send = send_->runtimeSnapshot();
    state.recv = recv_->runtimeSnapshot();
    if (statusItemController_) {
        state.ui.popoverVisible = statusItemController_->popoverShown();
        state.ui.managementMenuVisible = statusItemController_->menuTracking();
        state.ui.visibilityRevision = statusItemController_->visibilityRevision();
        // The root object can be null, in which case no meters are listed.
        if (QObject* content = statusItemController_->popover().rootObject()) {
            for (const char* route : {"send", "recv"}) {
                // Found by object name, "sendLevels" and "recvLevels", so renaming those items in
                // the interface would silently drop their readings from the measurement.
                const auto* reader = content->findChild<RouteLevelReader*>(QString(route) + "Levels");
                if (!reader) continue;
                const LevelHistory::Reading& r = reader->reading();
                state.ui.levelMeters[route] = {reader->active(), r.beforeDb,    r.afterDb,
                                               r.beforePeakDb,   r.afterPeakDb, r.noiseRemovedDb};
            }
        }
    }
    return state;
}

// Measurement is optional: if its setup throws, the error goes to stderr and the application
// carries on with its routes already asked to start.
void AppDelegate::startMeasurementIfRequested() {
    try {
        runtimeMeasurement_ =
            RuntimeMeasurement::startIfRequested(environment_.variables, [this] { return captureMeasurement(); });
    } catch (const std::exception& error) {
        std::fprintf(stderr, "measurement setup failed: %s\n", error.what());
    }
}

}  // namespace wexlo
