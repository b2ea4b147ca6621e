#include "NCBarKit/App/AppDelegate.h"

#include <csignal>
#include <cstdio>

#include <QCoreApplication>
#include <QSystemTrayIcon>

#include "NCBarKit/App/SignalSource.h"
#include "NCBarKit/Logging/DiagnosticLog.h"
#include "NCBarKit/Measurement/MeasurementError.h"
#include "NCBarKit/Routes/Selection.h"
#include "NCCore/Devices/WexloDeviceVisibility.h"

namespace wexlo {

AppDelegate::AppDelegate(std::shared_ptr<SettingsStore> defaults, QObject* parent)
    : AppDelegate(defaults, std::make_unique<SendController>(defaults), std::make_unique<RecvController>(defaults),
                  processEnvironment(), parent) {}

AppDelegate::AppDelegate(std::shared_ptr<SettingsStore> defaults, std::unique_ptr<SendController> send,
                         std::unique_ptr<RecvController> recv, Environment environment, QObject* parent)
    : QObject(parent),
      defaults_(std::move(defaults)),
      send_(std::move(send)),
      recv_(std::move(recv)),
      environment_(std::move(environment)) {}

AppDelegate::~AppDelegate() = default;

AppDelegate::Environment AppDelegate::processEnvironment() {
    Environment environment;
    environment.variables = RuntimeMeasurement::processEnvironment();
    environment.setDevicesVisible = [](bool visible) {
        try {
            WexloDeviceVisibility::setVisible(visible);
        } catch (const std::exception&) {
            // Without the driver there is nothing to show or hide.
        }
    };
    environment.requestTerminate = [] { QCoreApplication::quit(); };
    environment.trayAvailable = [] { return QSystemTrayIcon::isSystemTrayAvailable(); };
    environment.warn = [](const std::string& line) { std::fprintf(stderr, "warning: %s\n", line.c_str()); };
    return environment;
}

void AppDelegate::applicationDidFinishLaunching() {
    // L1: no window and no taskbar entry; the application keeps running without one.
    if (auto* app = QCoreApplication::instance()) app->setProperty("quitOnLastWindowClosed", false);
    configureEngines();
    if (!environment_.trayAvailable()) {
        environment_.warn("no system tray is available; Wexlo runs without its status item");
    }
    installSignalHandlers();
    environment_.setDevicesVisible(true);
    appDiagnosticLog()("virtual devices shown");
    bringUpSend();
    bringUpRecv();
    send_->startIfNeeded();
    recv_->startIfNeeded();
    startMeasurementIfRequested();
}

void AppDelegate::configureEngines() {
    for (const char* key : staleKeys) defaults_->remove(key);
    send_->setEngine(EngineKind::dfn3);
    recv_->setEngine(EngineKind::dfn3);
}

void AppDelegate::installSignalHandlers() {
    if (!signalSources_.empty()) return;
    for (int signalNumber : {SIGINT, SIGTERM}) {
        signalSources_.push_back(std::make_unique<SignalSource>(signalNumber, [this] {
            fullStop(*send_);
            fullStop(*recv_);
            environment_.requestTerminate();
        }));
    }
}

void AppDelegate::applicationWillTerminate() {
    if (runtimeMeasurement_) runtimeMeasurement_->cancelSource();
    fullStop(*send_);
    fullStop(*recv_);
    environment_.setDevicesVisible(false);
    appDiagnosticLog()("virtual devices hidden");
}

void AppDelegate::fullStop(RouteController& route) {
    route.disarmFollowMonitor();
    route.setFollowCaption(std::nullopt);
    route.cancelRecoveryTimer();
    route.setEpisode(std::nullopt);
    route.disarmArrivalWatches();
    route.tearDownPipeline();
}

void AppDelegate::bringUp(RouteController& route, bool inputs) {
    route.setMaintenanceStopped(false);
    const auto devices = route.deviceProvider()();
    route.rememberDevices(inputs ? Selection::inputDevices(devices) : Selection::outputDevices(devices));
}

void AppDelegate::bringUpSend() { bringUp(*send_, true); }
void AppDelegate::bringUpRecv() { bringUp(*recv_, false); }

RuntimeMeasurementState AppDelegate::captureMeasurement() const {
    RuntimeMeasurementState state;
    state.mode = "performance";
    state.processingDeadlineMs = 2.0;
    state.send = send_->runtimeSnapshot();
    state.recv = recv_->runtimeSnapshot();
    return state;
}

void AppDelegate::startMeasurementIfRequested() {
    try {
        runtimeMeasurement_ = RuntimeMeasurement::startIfRequested(environment_.variables, [this] {
            return captureMeasurement();
        });
    } catch (const std::exception& error) {
        std::fprintf(stderr, "measurement setup failed: %s\n", error.what());
    }
}

}  // namespace wexlo
