#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <QObject>

#include "NCBarKit/Measurement/RuntimeMeasurement.h"
#include "NCBarKit/Measurement/RuntimeMeasurementState.h"
#include "NCBarKit/Routes/RecvController.h"
#include "NCBarKit/Routes/SendController.h"
#include "NCBarKit/Settings/SettingsStore.h"

namespace wexlo {

class SignalSource;

// Owns the two route controllers for the life of the process, starts both routes at launch,
// turns SIGINT and SIGTERM into an orderly quit, and tears both routes down at termination.
// Main thread only.
class AppDelegate : public QObject {
    Q_OBJECT

public:
    // What the delegate reaches outside itself; tests replace these.
    struct Environment {
        std::map<std::string, std::string> variables;      // the process environment
        std::function<void(bool)> setDevicesVisible;       // errors are ignored by the caller
        std::function<void()> requestTerminate;            // ends the event loop
        std::function<bool()> trayAvailable;               // a status item can be shown
        std::function<void(const std::string&)> warn;      // one line on standard error
    };

    // The system's own controllers around `defaults` and the process environment.
    explicit AppDelegate(std::shared_ptr<SettingsStore> defaults, QObject* parent = nullptr);
    AppDelegate(std::shared_ptr<SettingsStore> defaults, std::unique_ptr<SendController> send,
                std::unique_ptr<RecvController> recv, Environment environment, QObject* parent = nullptr);
    ~AppDelegate() override;

    static Environment processEnvironment();

    SendController& send() { return *send_; }
    RecvController& recv() { return *recv_; }

    void applicationDidFinishLaunching();
    // Clears stale engine settings and puts both routes on the default engine.
    void configureEngines();
    void installSignalHandlers();
    // Safe to run more than once.
    void applicationWillTerminate();

    // Stops following, recovery, arrival watches and the pipeline, in that order.
    static void fullStop(RouteController& route);
    void bringUpSend();
    void bringUpRecv();

    // The measurement's view of the application.
    RuntimeMeasurementState captureMeasurement() const;
    RuntimeMeasurement* runtimeMeasurement() const { return runtimeMeasurement_.get(); }
    bool signalHandlersInstalled() const { return !signalSources_.empty(); }

    static constexpr const char* staleKeys[] = {"nc.mode", "send.engine", "recv.engine", "processing.priority"};

private:
    void bringUp(RouteController& route, bool inputs);
    void startMeasurementIfRequested();

    std::shared_ptr<SettingsStore> defaults_;
    std::unique_ptr<SendController> send_;
    std::unique_ptr<RecvController> recv_;
    Environment environment_;
    std::vector<std::unique_ptr<SignalSource>> signalSources_;
    std::unique_ptr<RuntimeMeasurement> runtimeMeasurement_;
};

}  // namespace wexlo
