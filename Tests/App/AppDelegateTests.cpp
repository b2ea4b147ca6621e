#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "../Measurement/QtTestApplication.h"
#include "../Routes/RouteTestRig.h"
#include "AudioHAL/AudioObject.h"
#include "AudioHAL/Simulated/SimulatedAudioSystem.h"
#include "NCBarKit/App/AppDelegate.h"
#include "NCBarKit/Integration/CurlHttpsClient.h"
#include "NCBarKit/Integration/SimulatedDriverBundle.h"
#include "NCBarKit/Integration/StagingUpdateInstaller.h"
#include "NCBarKit/Integration/UpdaterSettings.h"

#include <QThreadPool>

namespace wexlo {
namespace {

using testing::RouteRig;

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
    bool appIOResolvable = true;
    bool asleepAtLaunch = false;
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
            probes.speakerRunning = [] { return std::optional<bool>(); };
            probes.setVisible = [this](bool visible) { events.push_back(visible ? "blink show" : "blink hide"); };
            probes.meetingOutputActive = [] { return std::optional<bool>(); };
            probes.blinkContext = [] { return std::optional<std::string>(); };
            return std::make_unique<WakeRecoveryController>(*sendRig.defaults, *sendRig.scheduler,
                                                            std::make_shared<ScriptedSleepWake>(asleepAtLaunch), probes);
        };
        integration.scheduler = sendRig.scheduler;
        // Records reads of the device lists and pipeline builds with the guard's state at that moment.
        auto sendDependencies = sendRig.dependencies<SendPipelineConfig>();
        auto recvDependencies = recvRig.dependencies<RecvPipelineConfig>();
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
        sendDependencies.pipelineFactory = [this, guardState, inner = sendDependencies.pipelineFactory](
                                               const SendPipelineConfig& config) {
            order.push_back("send pipeline" + guardState());
            return inner(config);
        };
        recvDependencies.pipelineFactory = [this, guardState, inner = recvDependencies.pipelineFactory](
                                               const RecvPipelineConfig& config) {
            order.push_back("recv pipeline" + guardState());
            return inner(config);
        };
        delegate = std::make_unique<AppDelegate>(
            sendRig.defaults, std::make_unique<SendController>(sendDependencies),
            std::make_unique<RecvController>(recvDependencies), std::move(integration), environment);
        return *delegate;
    }

    // Runs the driver's privileged operation to its end on the main queue.
    void finishDriverOperation() {
        ASSERT_TRUE(sendRig.queue->runUntil([&] { return !delegate->driver().busy(); }, std::chrono::seconds(60)));
    }
    void advance(double seconds) { sendRig.advance(seconds); }
    size_t showCount() const { return static_cast<size_t>(std::count(events.begin(), events.end(), "show (pipelines 2)")); }
};

TEST(AppDelegate, LaunchRemovesStaleKeysShowsTheDevicesThenStartsBothRoutesOnDfn3) {
    DelegateRig rig;
    for (const char* key : {"nc.mode", "send.engine", "recv.engine", "processing.priority"}) {
        rig.sendRig.defaults->setString(key, "rnnoise");
    }
    rig.sendRig.defaults->setBool("send.suppress", false);
    AppDelegate& app = rig.make();
    app.applicationDidFinishLaunching();

    for (const char* key : AppDelegate::staleKeys) EXPECT_FALSE(rig.sendRig.defaults->contains(key)) << key;
    EXPECT_TRUE(rig.sendRig.defaults->contains("send.suppress"));
    EXPECT_EQ(app.send().engine(), EngineKind::dfn3);
    EXPECT_EQ(app.recv().engine(), EngineKind::dfn3);
    ASSERT_NE(rig.sendRig.current(), nullptr);
    ASSERT_NE(rig.recvRig.current(), nullptr);
    EXPECT_EQ(rig.sendRig.current()->engine, EngineKind::dfn3);
    EXPECT_EQ(rig.recvRig.current()->engine, EngineKind::dfn3);
    EXPECT_TRUE(app.send().isRunning());
    EXPECT_TRUE(app.recv().isRunning());
    EXPECT_TRUE(app.signalHandlersInstalled());
    EXPECT_EQ(rig.events, (std::vector<std::string>{
                              "guard created", "wake recovery created",
                              "warning: no system tray is available; Wexlo runs without its status item",
                              "show (pipelines 0)"}));
    EXPECT_TRUE(app.defaultOutputGuard()->isRunning());
    EXPECT_EQ(app.statusItemController(), nullptr);
    EXPECT_EQ(app.runtimeMeasurement(), nullptr);
}

TEST(AppDelegate, SigtermStopsBothRoutesAndTerminationRunsAgainHarmlessly) {
    DelegateRig rig;
    AppDelegate& app = rig.make();
    app.applicationDidFinishLaunching();
    const auto sendPipeline = rig.sendRig.current();
    const auto recvPipeline = rig.recvRig.current();
    ASSERT_TRUE(sendPipeline && recvPipeline);

    ::raise(SIGTERM);
    ASSERT_TRUE(test::processEventsUntil([&] { return !rig.events.empty() && rig.events.back() == "terminate"; }));
    EXPECT_FALSE(app.send().isRunning());
    EXPECT_FALSE(app.recv().isRunning());
    EXPECT_TRUE(sendPipeline->stopped);
    EXPECT_TRUE(recvPipeline->stopped);
    EXPECT_EQ(app.send().defaultMonitor(), nullptr);
    EXPECT_EQ(app.recv().defaultMonitor(), nullptr);
    EXPECT_FALSE(app.send().followCaption().has_value());

    app.applicationWillTerminate();
    app.applicationWillTerminate();
    EXPECT_EQ(rig.events.back(), "hide (pipelines 2)");
    EXPECT_FALSE(app.send().isRunning());
    EXPECT_EQ(rig.sendRig.pipelines.size(), 1u) << "nothing restarted";
}

TEST(AppDelegate, MeasurementPublishesTheRoutesAtLaunchAndStopsWatchingAtTermination) {
    DelegateRig rig;
    char pattern[] = "/tmp/wexlo-delegate-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const std::filesystem::path dir = std::filesystem::path(pattern) / "m";
    rig.variables = {{"WEXLO_MEASUREMENT_DIR", dir.string()}};
    AppDelegate& app = rig.make();
    app.applicationDidFinishLaunching();
    ASSERT_NE(app.runtimeMeasurement(), nullptr);
    std::ifstream in(dir / "snapshot.json");
    const auto snapshot = nlohmann::json::parse(in);
    EXPECT_EQ(snapshot["sequence"], 0);
    EXPECT_EQ(snapshot["mode"], "performance");
    EXPECT_EQ(snapshot["processingDeadlineMs"], 2.0);
    EXPECT_EQ(snapshot["send"]["isRunning"], true);
    EXPECT_EQ(snapshot["send"]["actual"]["inputDeviceUID"], "desk-mic");
    EXPECT_EQ(snapshot["recv"]["actual"]["outputDeviceUID"], "phones");
    EXPECT_EQ(snapshot["ui"]["visibilityRevision"], 0);

    app.applicationWillTerminate();
    EXPECT_FALSE(app.runtimeMeasurement()->isWatching());
    std::filesystem::remove_all(pattern);
}

TEST(AppDelegate, TheGuardStartsAfterBothRoutesAreBroughtUpAndBeforeEitherStarts) {
    DelegateRig rig;
    AppDelegate& app = rig.make();
    app.applicationDidFinishLaunching();
    // The last device reads before the first pipeline are the two bring-ups.
    const auto firstPipeline = std::find_if(rig.order.begin(), rig.order.end(),
                                            [](const std::string& e) { return e.find("pipeline") != std::string::npos; });
    ASSERT_NE(firstPipeline, rig.order.end());
    ASSERT_GE(firstPipeline - rig.order.begin(), 2);
    EXPECT_EQ(*(firstPipeline - 2), "send devices (guard off)");
    EXPECT_EQ(*(firstPipeline - 1), "recv devices (guard off)");
    EXPECT_EQ(*firstPipeline, "send pipeline (guard on)");
    EXPECT_NE(std::find(rig.order.begin(), rig.order.end(), "recv pipeline (guard on)"), rig.order.end());
}

// A canceled install puts back exactly what ran when it began.
TEST(AppDelegate, CanceledDriverInstallRestoresWhatRan) {
    struct Case {
        const char* name;
        bool sendStopped;
        bool guardStopped;
    } cases[] = {
        {"everything ran", false, false},
        {"send stopped, guard off", true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DelegateRig rig;
        rig.hostResult = PrivResult::canceled();
        AppDelegate& app = rig.make();
        app.applicationDidFinishLaunching();
        if (c.sendStopped) AppDelegate::fullStop(app.send());
        if (c.guardStopped) app.defaultOutputGuard()->stop();
        const size_t sendPipelines = rig.sendRig.pipelines.size();
        const size_t recvPipelines = rig.recvRig.pipelines.size();

        app.driver().install();
        // Paused while the operation runs.
        EXPECT_TRUE(app.driverMaintenanceWindow().isActive);
        EXPECT_FALSE(app.defaultOutputGuard()->isRunning());
        EXPECT_FALSE(app.recv().isRunning());
        EXPECT_EQ(app.recv().status(), std::string(AppDelegate::kMaintenanceReason));
        if (c.sendStopped) {
            EXPECT_TRUE(app.send().maintenanceStopped());
        }

        rig.finishDriverOperation();
        EXPECT_EQ(app.driverMaintenanceWindow(), DriverMaintenanceWindow{});
        EXPECT_FALSE(app.driver().recovering());
        EXPECT_EQ(app.send().isRunning(), !c.sendStopped);
        EXPECT_EQ(rig.sendRig.pipelines.size(), sendPipelines + (c.sendStopped ? 0 : 1));
        EXPECT_TRUE(app.recv().isRunning());
        EXPECT_EQ(rig.recvRig.pipelines.size(), recvPipelines + 1);
        EXPECT_EQ(app.defaultOutputGuard()->isRunning(), !c.guardStopped);
        EXPECT_FALSE(app.send().maintenanceStopped());
    }
}

TEST(AppDelegate, InstallWhoseAppIONeverResolvesTriesThreeTimesThenRetriesOnlyFollowingRoutes) {
    DelegateRig rig;
    rig.hostResult = PrivResult::ok();
    rig.appIOResolvable = false;
    AppDelegate& app = rig.make();
    app.applicationDidFinishLaunching();
    app.recv().selectDevice("phones");  // a fixed choice: not following
    ASSERT_NE(app.send().defaultMonitor(), nullptr);
    ASSERT_EQ(app.recv().defaultMonitor(), nullptr);
    const size_t shownAtLaunch = rig.showCount();

    app.driver().install();
    rig.finishDriverOperation();
    ASSERT_TRUE(app.driver().recovering());
    EXPECT_TRUE(app.driverMaintenanceWindow().isActive);
    EXPECT_TRUE(app.driverMaintenanceWindow().sendFollowMonitorWasArmed);
    EXPECT_FALSE(app.driverMaintenanceWindow().recvFollowMonitorWasArmed);
    EXPECT_FALSE(app.send().isRunning());

    const std::pair<double, size_t> timeline[] = {{1.9, 0}, {0.1, 1}, {3.9, 1}, {0.1, 2}, {7.9, 2}, {0.1, 3}};
    for (const auto& [step, attempts] : timeline) {
        rig.advance(step);
        EXPECT_EQ(rig.showCount() - shownAtLaunch, attempts) << "after " << rig.sendRig.clock->now().time_since_epoch().count();
    }
    EXPECT_FALSE(app.driver().recovering());
    EXPECT_EQ(app.driverMaintenanceWindow(), DriverMaintenanceWindow{});
    EXPECT_TRUE(app.defaultOutputGuard()->isRunning());
    EXPECT_TRUE(app.send().isRunning()) << "followed the default before: retried";
    EXPECT_FALSE(app.recv().isRunning()) << "neither following nor recovering: left paused";
    rig.advance(60);
    EXPECT_EQ(rig.showCount() - shownAtLaunch, 3u);
}

TEST(AppDelegate, SuccessfulInstallRetriesBothRoutesAtTheFirstResolvableAttempt) {
    DelegateRig rig;
    rig.hostResult = PrivResult::ok();
    AppDelegate& app = rig.make();
    app.applicationDidFinishLaunching();
    app.recv().selectDevice("phones");
    app.driver().install();
    rig.finishDriverOperation();
    rig.advance(2.0);
    EXPECT_FALSE(app.driver().recovering());
    EXPECT_TRUE(app.send().isRunning());
    EXPECT_TRUE(app.recv().isRunning());
    EXPECT_EQ(app.recv().status(), std::nullopt);
}

TEST(AppDelegate, AsleepWithAutoRecoveryLaunchHidesNothingAndRestartAttemptsLeaveVisibilityAlone) {
    DelegateRig rig;
    rig.sendRig.defaults->setBool(WakeRecoveryController::kAutoRecoveryKey, true);
    rig.asleepAtLaunch = true;
    AppDelegate& app = rig.make();
    app.applicationDidFinishLaunching();
    ASSERT_TRUE(app.wakeRecovery()->isSleeping());
    EXPECT_EQ(std::count_if(rig.events.begin(), rig.events.end(),
                            [](const std::string& e) { return e.rfind("show", 0) == 0; }),
              0);

    app.reapplyVisibilityAfterCoreAudioRestart();
    rig.advance(14.0);
    EXPECT_EQ(std::count_if(rig.events.begin(), rig.events.end(),
                            [](const std::string& e) { return e.rfind("show", 0) == 0; }),
              0);
    EXPECT_FALSE(app.driverMaintenanceWindow().isActive);
}

TEST(AppDelegate, GuardWritebackReconcilesOnlyAFollowingReceiveRoute) {
    DelegateRig rig;
    rig.recvRig.devices.push_back(testing::speaker(3, "desk-speakers", "Desk Speakers"));
    AppDelegate& app = rig.make();
    app.applicationDidFinishLaunching();
    ASSERT_NE(app.recv().defaultMonitor(), nullptr);
    rig.recvRig.systemDefault = "desk-speakers";  // the guard's write, not yet reported
    app.defaultOutputGuard()->onWriteback();
    ASSERT_NE(rig.recvRig.current(), nullptr);
    EXPECT_EQ(rig.recvRig.current()->deviceUID, "desk-speakers");

    app.recv().selectDevice("desk-speakers");
    rig.recvRig.systemDefault = "phones";
    const size_t pipelines = rig.recvRig.pipelines.size();
    app.defaultOutputGuard()->onWriteback();
    EXPECT_EQ(rig.recvRig.pipelines.size(), pipelines);
    EXPECT_EQ(rig.recvRig.current()->deviceUID, "desk-speakers");
}

}  // namespace
}  // namespace wexlo
