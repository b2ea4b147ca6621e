#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "DelegateRig.h"

namespace wexlo {
namespace {

using testing::DelegateRig;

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
    EXPECT_EQ(rig.events,
              (std::vector<std::string>{"guard created", "wake recovery created",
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

// The audio server shows or hides the devices `lag` after the request; a wait never holds the loop.
std::function<WexloDeviceVisibility::Progress(bool)> lagging(DelegateRig& rig, double lag) {
    const auto start = rig.sendRig.clock->now();
    return [&rig, start, lag](bool) {
        return rig.sendRig.clock->now() - start < Scheduler::seconds(lag) ? WexloDeviceVisibility::Progress::pending
                                                                          : WexloDeviceVisibility::Progress::complete;
    };
}

TEST(AppDelegate, LaunchStartsTheRoutesOnceTheDevicesAppearOrTheirTimeRunsOut) {
    const struct { double lag, startsAt; } cases[] = {{1.2, 1.2}, {3600, 3.0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.lag);
        DelegateRig rig;
        rig.devicesProgress = lagging(rig, c.lag);
        AppDelegate& app = rig.make();
        app.applicationDidFinishLaunching();
        EXPECT_EQ(rig.events.back(), "show (pipelines 0)");
        EXPECT_TRUE(app.launchPending());
        rig.advance(c.startsAt - 0.01);
        EXPECT_TRUE(rig.sendRig.pipelines.empty() && rig.recvRig.pipelines.empty()) << "the routes wait";
        EXPECT_FALSE(app.defaultOutputGuard()->isRunning());
        const size_t before = rig.order.size();
        rig.advance(0.01);
        EXPECT_FALSE(app.launchPending());
        EXPECT_TRUE(app.send().isRunning());
        EXPECT_TRUE(app.recv().isRunning());
        ASSERT_GE(rig.order.size(), before + 3);
        EXPECT_EQ(std::vector<std::string>(rig.order.begin() + before, rig.order.begin() + before + 3),
                  (std::vector<std::string>{"send devices (guard off)", "recv devices (guard off)",
                                            "send pipeline (guard on)"}))
            << "the launch order is kept";
    }
}

TEST(AppDelegate, QuitReportsOnlyOnceTheDevicesAreGoneAndStopsALaunchStillWaiting) {
    DelegateRig rig;
    rig.devicesProgress = lagging(rig, 0.5);
    AppDelegate& app = rig.make();
    app.applicationDidFinishLaunching();
    rig.advance(0.2);
    bool hidden = false;
    rig.devicesProgress = lagging(rig, 0.5);
    app.applicationWillTerminate([&hidden] { hidden = true; });
    EXPECT_EQ(rig.events.back(), "hide (pipelines 0)");
    rig.advance(0.49);
    EXPECT_FALSE(hidden);
    rig.advance(0.01);
    EXPECT_TRUE(hidden);
    rig.advance(5.0);
    EXPECT_TRUE(rig.sendRig.pipelines.empty() && rig.recvRig.pipelines.empty())
        << "a launch cut short by quitting starts no route";
    EXPECT_FALSE(app.send().isRunning());

    // A refused hide ends the quit at once.
    rig.visibilityFails = true;
    bool again = false;
    app.applicationWillTerminate([&again] { again = true; });
    EXPECT_TRUE(again);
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
    const auto firstPipeline = std::find_if(rig.order.begin(), rig.order.end(), [](const std::string& e) {
        return e.find("pipeline") != std::string::npos;
    });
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

TEST(AppDelegate, InstallWhoseAppIOResolvesLateTriesThreeTimesThenTheRoutesWaitForIt) {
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
        EXPECT_EQ(rig.showCount() - shownAtLaunch, attempts)
            << "after " << rig.sendRig.clock->now().time_since_epoch().count();
    }
    EXPECT_FALSE(app.driver().recovering());
    EXPECT_EQ(app.driverMaintenanceWindow(), DriverMaintenanceWindow{});
    EXPECT_TRUE(app.defaultOutputGuard()->isRunning());
    // Both were paused for the operation: both wait for App IO, saying so, however long.
    const std::string waiting =
        "Stopped due to a device error: Wexlo App IO did not come back after the driver operation. It resumes "
        "automatically when the Wexlo virtual devices are back.";
    for (RouteController* route :
         {static_cast<RouteController*>(&app.send()), static_cast<RouteController*>(&app.recv())}) {
        EXPECT_FALSE(route->isRunning());
        EXPECT_TRUE(route->isRecovering());
        EXPECT_EQ(route->status(), waiting);
    }
    rig.advance(600);
    EXPECT_EQ(rig.showCount() - shownAtLaunch, 3u);
    EXPECT_FALSE(app.send().isRunning());

    rig.appIOResolvable = true;
    rig.sendRig.arrive("WexloAppIO_UID");
    rig.recvRig.arrive("WexloAppIO_UID");
    EXPECT_TRUE(app.send().isRunning());
    EXPECT_TRUE(app.recv().isRunning());
    EXPECT_EQ(app.recv().status(), std::nullopt);
}

TEST(AppDelegate, ARouteStoppedBeforeTheOperationStaysStoppedWhenAppIOIsLate) {
    DelegateRig rig;
    rig.hostResult = PrivResult::ok();
    rig.appIOResolvable = false;
    AppDelegate& app = rig.make();
    app.applicationDidFinishLaunching();
    app.recv().selectDevice("phones");
    AppDelegate::fullStop(app.recv());
    app.driver().install();
    rig.finishDriverOperation();
    rig.advance(15.0);
    EXPECT_FALSE(app.driver().recovering());
    EXPECT_FALSE(app.recv().isRecovering());
    rig.appIOResolvable = true;
    rig.recvRig.arrive("WexloAppIO_UID");
    EXPECT_FALSE(app.recv().isRunning());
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
