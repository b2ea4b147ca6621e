#pragma once

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QThreadPool>

#include "../Measurement/QtTestApplication.h"
#include "../Routes/RouteTestRig.h"
#include "AudioHAL/AudioObject.h"
#include "AudioHAL/Simulated/SimulatedAudioSystem.h"
#include "NCBarKit/App/AppDelegate.h"
#include "NCBarKit/Driver/SimulatedDriverBundle.h"
#include "NCBarKit/Updater/CurlHttpsClient.h"
#include "NCBarKit/Updater/StagingUpdateInstaller.h"
#include "NCBarKit/Updater/UpdaterSettings.h"

namespace wexlo::testing {

// The delegate around controllers of fake devices and pipelines, the integration controllers on
// a simulated audio system, and its outside world recorded.
struct DelegateRig {
    // Reports sleep at once when asked to.
    class ScriptedSleepWake final : public SleepWakeSource {
    public:
        explicit ScriptedSleepWake(bool asleep) : asleep_(asleep) {}
        bool observe(std::function<void()> willSleep, std::function<void()>) override {
            if (asleep_) willSleep();
            return true;
        }
        void stopObserving() override {}

    private:
        bool asleep_;
    };
    class ScriptedHost final : public PrivilegedScriptHost {
    public:
        explicit ScriptedHost(PrivResult result) : result_(std::move(result)) {}
        PrivResult run(const std::string&) override { return result_; }

    private:
        PrivResult result_;
    };
    class SilentPresenter final : public UpdatePresenter {
    public:
        void show(Kind, const std::string&) override {}
    };

    RouteRig sendRig{RouteRig::Route::send};
    RouteRig recvRig{RouteRig::Route::recv};
    std::shared_ptr<hal::SimulatedAudioSystem> system = std::make_shared<hal::SimulatedAudioSystem>();
    hal::ScopedBackend backend{system};
    char directory[32] = "/tmp/wexlo-delegate-XXXXXX";
    std::vector<std::string> events;
    std::vector<std::string> order;
    std::map<std::string, std::string> variables;
    PrivResult hostResult = PrivResult::canceled();
    bool visibilityFails = false;
    std::function<WexloDeviceVisibility::Progress(bool)> devicesProgress;  // empty: changes complete at once
    bool appIOResolvable = true;
    bool asleepAtLaunch = false;
    // What the wake recovery's speaker probe answers (no answer by default).
    std::optional<bool> speakerRunning;
    std::unique_ptr<AppDelegate> delegate;

    DelegateRig() {
        test::ensureQtApplication();
        if (::mkdtemp(directory) == nullptr) throw std::runtime_error("mkdtemp failed");
        recvRig.defaults = sendRig.defaults;
        recvRig.clock = sendRig.clock;
        recvRig.queue = sendRig.queue;
        recvRig.scheduler = sendRig.scheduler;
        sendRig.devices = {testing::mic(1, "desk-mic", "Desk Mic")};
        recvRig.devices = {testing::speaker(2, "phones", "Headphones")};
        sendRig.systemDefault = "desk-mic";
        recvRig.systemDefault = "phones";
        system->installDriver();
    }
    ~DelegateRig() {
        delegate.reset();
        QThreadPool::globalInstance()->waitForDone();
        // Work still queued may hold the queue itself; what it reaches checks for itself.
        sendRig.queue->runPending();
        std::filesystem::remove_all(directory);
    }

    AppDelegate& make() {
        AppDelegate::Environment environment;
        environment.variables = variables;
        environment.setDevicesVisible = [this](bool visible) {
            events.push_back(std::string(visible ? "show" : "hide") + " (pipelines " +
                             std::to_string(sendRig.pipelines.size() + recvRig.pipelines.size()) + ")");
            return !visibilityFails;
        };
        environment.devicesProgress = [this](bool visible) {
            return devicesProgress ? devicesProgress(visible) : WexloDeviceVisibility::Progress::complete;
        };
        environment.requestTerminate = [this] { events.push_back("terminate"); };
        environment.trayAvailable = [] { return false; };
        environment.desktopSession = [] { return false; };
        environment.warn = [this](const std::string& line) { events.push_back("warning: " + line); };
        environment.appIOResolvable = [this] { return appIOResolvable; };
        environment.versionText = "Version 1.0.0 (1)";

        const std::string plugIns = std::string(directory) + "/HAL";
        std::filesystem::create_directories(plugIns + "/Wexlo.driver");
        std::filesystem::create_directories(std::string(directory) + "/res/Wexlo.driver");
        AppDelegate::Integration integration;
        integration.driver = std::make_unique<DriverController>(
            simulatedDriverBundle(system, plugIns),
            DriverController::bundledDriverURL(std::string(directory) + "/res", "Wexlo.driver"),
            std::make_shared<ScriptedHost>(hostResult), *sendRig.scheduler, sendRig.queue);
        integration.updater = std::make_unique<UpdaterController>(
            *sendRig.defaults, UpdaterSettings{}, UpdaterController::Installation{},
            std::make_shared<CurlHttpsClient>(), std::make_shared<StagingUpdateInstaller>(),
            std::make_shared<SilentPresenter>(), *sendRig.scheduler, sendRig.queue);
        integration.launchAtLogin = std::make_unique<LaunchAtLoginController>();
        integration.speakerIOMonitor = std::make_unique<SpeakerIOMonitor>(sendRig.queue);
        integration.makeDefaultOutputGuard = [this](std::function<std::optional<std::string>()> fallback) {
            events.push_back("guard created");
            return std::make_unique<DefaultOutputGuard>(std::move(fallback), sendRig.queue);
        };
        integration.makeWakeRecovery = [this] {
            events.push_back("wake recovery created");
            WakeRecoveryController::Probes probes;
            probes.speakerRunning = [this] { return speakerRunning; };
            probes.setVisible = [this](bool visible) { events.push_back(visible ? "blink show" : "blink hide"); };
            probes.meetingOutputActive = [] { return std::optional<bool>(); };
            probes.blinkContext = [] { return std::optional<std::string>(); };
            return std::make_unique<WakeRecoveryController>(
                *sendRig.defaults, *sendRig.scheduler, std::make_shared<ScriptedSleepWake>(asleepAtLaunch), probes);
        };
        integration.scheduler = sendRig.scheduler;
        // Records reads of the device lists and pipeline builds with the guard's state at that moment.
        auto sendDependencies = sendRig.dependencies<SendPipelineConfig>();
        auto recvDependencies = recvRig.dependencies<RecvPipelineConfig>();
        sendDependencies.virtualDevicesPresent = [this] { return appIOResolvable; };
        recvDependencies.virtualDevicesPresent = [this] { return appIOResolvable; };
        const auto guardState = [this] {
            return std::string(delegate && delegate->defaultOutputGuard() && delegate->defaultOutputGuard()->isRunning()
                                   ? " (guard on)"
                                   : " (guard off)");
        };
        sendDependencies.deviceProvider = [this, guardState] {
            order.push_back("send devices" + guardState());
            return sendRig.devices;
        };
        recvDependencies.deviceProvider = [this, guardState] {
            order.push_back("recv devices" + guardState());
            return recvRig.devices;
        };
        sendDependencies.pipelineFactory =
            [this, guardState, inner = sendDependencies.pipelineFactory](const SendPipelineConfig& config) {
                order.push_back("send pipeline" + guardState());
                return inner(config);
            };
        recvDependencies.pipelineFactory =
            [this, guardState, inner = recvDependencies.pipelineFactory](const RecvPipelineConfig& config) {
                order.push_back("recv pipeline" + guardState());
                return inner(config);
            };
        delegate = std::make_unique<AppDelegate>(sendRig.defaults, std::make_unique<SendController>(sendDependencies),
                                                 std::make_unique<RecvController>(recvDependencies),
                                                 std::move(integration), environment);
        return *delegate;
    }

    // Runs the driver's privileged operation to its end on the main queue.
    void finishDriverOperation() {
        ASSERT_TRUE(sendRig.queue->runUntil([&] { return !delegate->driver().busy(); }, std::chrono::seconds(60)));
    }
    void advance(double seconds) { sendRig.advance(seconds); }
    size_t showCount() const {
        return static_cast<size_t>(std::count(events.begin(), events.end(), "show (pipelines 2)"));
    }
};

}  // namespace wexlo::testing
