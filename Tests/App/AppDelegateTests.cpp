#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "../Measurement/QtTestApplication.h"
#include "../Routes/RouteTestRig.h"
#include "NCBarKit/App/AppDelegate.h"

namespace wexlo {
namespace {

using testing::RouteRig;

// The delegate around controllers of fake devices and pipelines, with its outside world recorded.
struct DelegateRig {
    RouteRig sendRig{RouteRig::Route::send};
    RouteRig recvRig{RouteRig::Route::recv};
    std::vector<std::string> events;
    std::map<std::string, std::string> variables;
    std::unique_ptr<AppDelegate> delegate;

    DelegateRig() {
        test::ensureQtApplication();
        recvRig.defaults = sendRig.defaults;
        sendRig.devices = {testing::mic(1, "desk-mic", "Desk Mic")};
        recvRig.devices = {testing::speaker(2, "phones", "Headphones")};
        sendRig.systemDefault = "desk-mic";
        recvRig.systemDefault = "phones";
    }

    AppDelegate& make() {
        AppDelegate::Environment environment;
        environment.variables = variables;
        environment.setDevicesVisible = [this](bool visible) {
            events.push_back(std::string(visible ? "show" : "hide") + " (pipelines " +
                             std::to_string(sendRig.pipelines.size() + recvRig.pipelines.size()) + ")");
        };
        environment.requestTerminate = [this] { events.push_back("terminate"); };
        environment.trayAvailable = [] { return false; };
        environment.warn = [this](const std::string& line) { events.push_back("warning: " + line); };
        delegate = std::make_unique<AppDelegate>(
            sendRig.defaults, std::make_unique<SendController>(sendRig.dependencies<SendPipelineConfig>()),
            std::make_unique<RecvController>(recvRig.dependencies<RecvPipelineConfig>()), environment);
        return *delegate;
    }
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
                              "warning: no system tray is available; Wexlo runs without its status item",
                              "show (pipelines 0)"}));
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

}  // namespace
}  // namespace wexlo
