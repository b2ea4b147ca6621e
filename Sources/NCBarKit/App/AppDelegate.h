#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QObject>

#include "NCBarKit/App/DriverMaintenanceSnapshot.h"
#include "NCBarKit/App/DriverMaintenanceWindow.h"
#include "NCBarKit/App/DriverRecovery.h"
#include "NCBarKit/App/HeadlessStatusLines.h"
#include "NCBarKit/Driver/DriverController.h"
#include "NCBarKit/LoginItem/LaunchAtLoginController.h"
#include "NCBarKit/MainThread/ScheduledTask.h"
#include "NCBarKit/Measurement/RuntimeMeasurement.h"
#include "NCBarKit/Measurement/RuntimeMeasurementState.h"
#include "NCBarKit/OutputGuard/DefaultOutputGuard.h"
#include "NCBarKit/Routes/RecvController.h"
#include "NCBarKit/Routes/SendController.h"
#include "NCBarKit/Settings/SettingsStore.h"
#include "NCBarKit/SpeakerIO/SpeakerIOMonitor.h"
#include "NCBarKit/Updater/UpdaterController.h"
#include "NCBarKit/WakeRecovery/VisibilityWait.h"
#include "NCBarKit/WakeRecovery/WakeRecoveryController.h"

namespace wexlo {

class Scheduler;
class SignalSource;
class StatusItemController;

// Owns every controller for the life of the process, runs launch and termination in order,
// turns SIGINT and SIGTERM into an orderly quit, pauses the routes around privileged driver
// operations and brings the virtual devices back after the audio server restarted.
// Main thread only.
class AppDelegate : public QObject {
    Q_OBJECT

public:
    // What the delegate reaches outside itself; tests replace these.
    struct Environment {
        std::map<std::string, std::string> variables;  // the process environment
        std::function<bool(bool)> setDevicesVisible;   // asks, returns at once; false when refused
        // How far the visibility change asked for has come; empty: complete as soon as asked.
        std::function<WexloDeviceVisibility::Progress(bool)> devicesProgress;
        std::function<void()> requestTerminate;        // ends the event loop
        std::function<bool()> trayAvailable;           // a status item can be shown
        std::function<bool()> desktopSession;          // windows reach a screen
        std::function<void(const std::string&)> warn;  // one line on standard error
        std::function<bool()> appIOResolvable;         // the driver's hidden device exists
        std::string versionText;                       // the menu's version line
    };

    // The integration controllers, built in their construction order, and the two made on first
    // use during launch.
    struct Integration {
        std::unique_ptr<DriverController> driver;
        std::unique_ptr<UpdaterController> updater;
        std::unique_ptr<LaunchAtLoginController> launchAtLogin;
        std::unique_ptr<SpeakerIOMonitor> speakerIOMonitor;
        std::function<std::unique_ptr<DefaultOutputGuard>(std::function<std::optional<std::string>()> fallback)>
            makeDefaultOutputGuard;
        std::function<std::unique_ptr<WakeRecoveryController>()> makeWakeRecovery;
        // The waits between visibility attempts after an audio-server restart, and for the
        // devices to appear or go at launch, quit and on each attempt.
        std::shared_ptr<Scheduler> scheduler;
    };

    static constexpr const char* kMaintenanceReason =
        "Paused for a driver operation. It resumes automatically when the operation completes (or click \"Retry\").";

    AppDelegate(std::shared_ptr<SettingsStore> defaults, std::unique_ptr<SendController> send,
                std::unique_ptr<RecvController> recv, Integration integration, Environment environment,
                QObject* parent = nullptr);
    ~AppDelegate() override;

    static Environment processEnvironment();

    SendController& send() { return *send_; }
    RecvController& recv() { return *recv_; }
    DriverController& driver() { return *driver_; }
    DefaultOutputGuard* defaultOutputGuard() { return defaultOutputGuard_.get(); }
    WakeRecoveryController* wakeRecovery() { return wakeRecovery_.get(); }
    SpeakerIOMonitor& speakerIOMonitor() { return *speakerIOMonitor_; }
    StatusItemController* statusItemController() { return statusItemController_.get(); }
    const DriverMaintenanceWindow& driverMaintenanceWindow() const { return driverMaintenanceWindow_; }

    void applicationDidFinishLaunching();
    // Clears stale engine settings and puts both routes on the default engine.
    void configureEngines();
    void installSignalHandlers();
    // Safe to run more than once. `hidden` runs once the devices are hidden (or that failed or
    // ran out of time); the caller keeps the event loop running until then.
    void applicationWillTerminate(std::function<void()> hidden = {});
    // Whether launch is still waiting for the devices to appear before starting the routes.
    bool launchPending() const { return launchVisibility_.isWaiting(); }

    // Stops following, recovery, arrival watches and the pipeline, in that order.
    static void fullStop(RouteController& route);
    void bringUpSend();
    void bringUpRecv();

    // Pauses both routes and the guard before a privileged driver operation; the action it
    // returns puts back what ran when the operation is canceled or fails.
    std::function<void()> beginDriverMaintenance();
    // Up to three attempts, 2, 4 and 8 s apart, to show the devices after a restart.
    void reapplyVisibilityAfterCoreAudioRestart();

    // A later launch of the program: the popup (or window) comes forward.
    void raiseInterface();

    // The measurement's view of the application.
    RuntimeMeasurementState captureMeasurement() const;
    RuntimeMeasurement* runtimeMeasurement() const { return runtimeMeasurement_.get(); }
    bool signalHandlersInstalled() const { return !signalSources_.empty(); }

    static constexpr const char* staleKeys[] = {"nc.mode", "send.engine", "recv.engine", "processing.priority"};

private:
    void bringUp(RouteController& route, bool inputs);
    void buildStatusItemAndLazyMembers();
    void finishLaunching();
    void startMeasurementIfRequested();
    void restoreAfterMaintenance(const DriverMaintenanceSnapshot& snapshot);
    void visibilityAttempt(size_t index);
    void attemptVisibility(std::function<void(DriverRecovery::Attempt)> outcome);
    void finishVisibilityRecovery(DriverRecovery::Attempt outcome);

    std::shared_ptr<SettingsStore> defaults_;
    std::unique_ptr<SendController> send_;
    std::unique_ptr<RecvController> recv_;
    std::unique_ptr<DriverController> driver_;
    std::unique_ptr<UpdaterController> updater_;
    std::unique_ptr<DefaultOutputGuard> defaultOutputGuard_;
    std::unique_ptr<LaunchAtLoginController> launchAtLogin_;
    std::unique_ptr<SpeakerIOMonitor> speakerIOMonitor_;
    std::unique_ptr<WakeRecoveryController> wakeRecovery_;
    std::unique_ptr<StatusItemController> statusItemController_;
    std::unique_ptr<HeadlessStatusLines> headlessStatus_;  // when there is no status item
    std::vector<std::unique_ptr<SignalSource>> signalSources_;
    std::unique_ptr<RuntimeMeasurement> runtimeMeasurement_;
    DriverMaintenanceWindow driverMaintenanceWindow_;

    Environment environment_;
    std::function<std::unique_ptr<DefaultOutputGuard>(std::function<std::optional<std::string>()>)>
        makeDefaultOutputGuard_;
    std::function<std::unique_ptr<WakeRecoveryController>()> makeWakeRecovery_;
    std::shared_ptr<Scheduler> scheduler_;
    ScheduledTask visibilityTask_;
    VisibilityWait launchVisibility_;
    VisibilityWait restartVisibility_;
    VisibilityWait quitVisibility_;
};

}  // namespace wexlo
