#include <gtest/gtest.h>

#include <QMetaObject>
#include <QMetaProperty>

#include <atomic>
#include <thread>

#include "NCBarKit/Routes/RecoveryBackoff.h"
#include "RouteTestRig.h"

namespace wexlo {
namespace {

using testing::mic;
using testing::RouteRig;
using testing::speaker;
using Phase = RecoveryEpisode::Phase;

const std::string kUnpluggedPrefix = "Stopped due to a device error: ";
const std::string kDisappearedSuffix =
    " It resumes automatically when the device is reconnected. Selecting another device resumes immediately.";
const std::string kRateSuffix = " Retrying automatically after the sample rate stabilizes.";

DeviceFailure unplugged(const std::string& uid, const std::string& name) {
    return DeviceFailure::disappeared(uid, name);
}
DeviceFailure rateChanged(const std::string& uid) {
    return DeviceFailure::sampleRateChanged(uid, "USB Mic", 44100.0, 48000.0);
}

// A send route with a fixed choice of "usb" among two microphones, running.
struct FixedSend : RouteRig {
    explicit FixedSend(bool start = true) : RouteRig(Route::send, true) {
        devices = {mic(5, "builtin", "Built-in Microphone"), mic(7, "usb", "USB Mic")};
        defaults->setString("send.inputSelectionPolicy", "fixed");
        defaults->setString("send.inputUID", "usb");
        defaults->setStringArray("send.inputHistory", {"usb", "builtin"});
        make();
        if (start) c().startIfNeeded();
    }
};

TEST(RecoveryBackoff, DelaysFollowTheTableTimesJitterAndSaturateAtTheLastEntry) {
    const auto table = RecoveryBackoff::defaultTable();
    struct Case {
        int64_t step;
        double jitter;
        double delay;
    };
    for (const Case& c : {Case{0, 1.0, 0.5}, Case{0, 0.8, 0.4}, Case{1, 1.2, 1.2}, Case{5, 1.0, 15.0},
                          Case{6, 1.0, 30.0}, Case{7, 0.8, 24.0}, Case{40, 1.2, 36.0}}) {
        EXPECT_DOUBLE_EQ(RecoveryBackoff::delay(table, c.step, c.jitter), c.delay) << "step " << c.step;
    }
    auto jitter = RecoveryBackoff::uniformJitter();
    double low = 2.0;
    double high = 0.0;
    for (int i = 0; i < 20000; ++i) {
        const double factor = jitter();
        ASSERT_GE(factor, 0.8);
        ASSERT_LE(factor, 1.2);
        low = std::min(low, factor);
        high = std::max(high, factor);
    }
    EXPECT_LT(low, 0.81);
    EXPECT_GT(high, 1.19);
}

TEST(RouteController, StartsOnTheSelectedDeviceAndLogsIt) {
    FixedSend rig;
    auto& c = rig.c();
    ASSERT_TRUE(c.isRunning());
    EXPECT_EQ(rig.current()->deviceUID, "usb");
    EXPECT_TRUE(rig.current()->started);
    EXPECT_FALSE(rig.current()->bypassed);
    EXPECT_EQ(c.pipelineGeneration(), 1);
    EXPECT_EQ(c.appliedEngine(), EngineKind::rnnoise);
    EXPECT_EQ(c.status(), std::nullopt);
    EXPECT_TRUE(rig.logged("pipeline started: device-id 7, native-rate 48000 Hz, engine rnnoise, bypass false"));
    c.stop();
    EXPECT_FALSE(c.isRunning());
    EXPECT_TRUE(rig.current()->stopped);
    EXPECT_EQ(rig.log.back(), "pipeline stopped");
}

TEST(RouteController, PipelineWarningsBecomeTheStatusOnePerLine) {
    FixedSend rig(false);
    rig.warnings = {"USB Mic uses a 512-frame IO buffer (requested 480); the ring buffer absorbs the mismatch.",
                    "second"};
    rig.c().startIfNeeded();
    EXPECT_EQ(rig.c().status(), rig.warnings[0] + "\nsecond");
}

TEST(RouteController, StartFailuresBecomeStatusTextsWithTheirReasons) {
    struct Case {
        RouteRig::Route route;
        std::string constructionError;  // empty: no device at all
        std::string status;
        std::string reason;
    };
    const std::string appIO =
        "Wexlo App IO was not found (the driver is not installed or is outdated). Install or reinstall the driver "
        "from \"Virtual Devices (Driver)\" in this menu.";
    const std::vector<Case> cases = {
        {RouteRig::Route::send, "", "No input device found. Connect a microphone, then click \"Retry\".",
         "no-input-device"},
        {RouteRig::Route::recv, "",
         "No output device found. Connect headphones or another output device, then click \"Retry\".",
         "no-output-device"},
        {RouteRig::Route::send, "missing-appio", appIO, "virtual-device-missing"},
        {RouteRig::Route::send, "boom", "Failed to start: boom", "unexpected-error"},
        {RouteRig::Route::recv, "boom", "Failed to start: boom", "unexpected-error"},
    };
    for (const Case& c : cases) {
        RouteRig rig(c.route, false);
        if (c.constructionError.empty()) {
            // Only the virtual devices: the filtered list is empty.
            rig.devices = {AudioDeviceInfo{1, "WexloMic_UID", "Wexlo Mic", 2, 0, 48000.0},
                           AudioDeviceInfo{2, "WexloSpeaker_UID", "Wexlo Speaker", 0, 2, 48000.0}};
        } else {
            rig.devices = {mic(3, "dev", "Dev"), speaker(4, "dev", "Dev")};
            rig.devices.pop_back();
            rig.devices[0].outputChannels = 2;
            rig.constructionErrors["dev"] = c.constructionError;
        }
        rig.make();
        EXPECT_EQ(rig.c().devices().size(), c.constructionError.empty() ? 0u : 1u);
        rig.c().startIfNeeded();
        EXPECT_FALSE(rig.c().isRunning());
        EXPECT_EQ(rig.c().status(), c.status);
        EXPECT_TRUE(rig.logged("pipeline start failed: " + c.reason)) << c.reason;
        EXPECT_FALSE(rig.c().isRecovering());
    }
}

TEST(RouteController, RecvAppIOMissingMapsToTheDriverText) {
    RouteRig rig(RouteRig::Route::recv, false);
    rig.devices = {speaker(4, "hp", "Headphones")};
    rig.make();
    // The receive pipeline's own error, not the send pipeline's.
    RecvController::Dependencies deps = rig.dependencies<RecvPipelineConfig>();
    deps.pipelineFactory = [](const RecvPipelineConfig&) -> std::unique_ptr<Pipeline> {
        throw RecvPipelineError::appIONotFound();
    };
    RecvController recv(deps);
    recv.startIfNeeded();
    EXPECT_EQ(recv.status(),
              "Wexlo App IO was not found (the driver is not installed or is outdated). Install or reinstall the "
              "driver from \"Virtual Devices (Driver)\" in this menu.");
}

TEST(RouteController, StaleFailureReportsOfAReplacedPipelineAreDropped) {
    FixedSend rig;
    auto& c = rig.c();
    auto first = rig.current();
    c.setEngine(EngineKind::passthrough);
    ASSERT_EQ(rig.pipelines.size(), 2u);
    EXPECT_EQ(c.pipelineGeneration(), 2);
    // The old pipeline's monitor reports late, from its own thread.
    std::thread([first] { first->onFailure(DeviceFailure::disappeared("usb", "USB Mic")); }).join();
    rig.drain();
    EXPECT_TRUE(c.isRunning());
    EXPECT_FALSE(c.isRecovering());
    // The same report from the current pipeline opens an episode.
    rig.unplug("usb");
    rig.failCurrent(unplugged("usb", "USB Mic"));
    EXPECT_TRUE(c.isRecovering());
    // A report already queued when the pipeline was torn down is dropped too.
    auto handler = rig.pipelines.back()->onFailure;
    handler(rateChanged("usb"));
    rig.drain();
    EXPECT_EQ(c.rateChangeCount(), 0);
}

TEST(RouteController, SuppressionTogglesTheBypassWithoutRestartAndIsStored) {
    FixedSend rig;
    auto& c = rig.c();
    const uint64_t revision = c.stateRevision();
    c.setSuppression(false);
    EXPECT_TRUE(rig.current()->bypassed);
    EXPECT_EQ(rig.pipelines.size(), 1u);
    EXPECT_EQ(rig.defaults->boolValue("send.suppress"), false);
    EXPECT_EQ(c.stateRevision(), revision + 1);
    c.setSuppression(true);
    EXPECT_FALSE(rig.current()->bypassed);
    EXPECT_EQ(rig.pipelines.size(), 1u);
    // A stored choice is read by the next controller and applied to its pipelines.
    c.setSuppression(false);
    RouteRig next;
    next.defaults = rig.defaults;
    next.devices = rig.devices;
    next.make().startIfNeeded();
    EXPECT_FALSE(next.c().suppressionEnabled());
    EXPECT_TRUE(next.current()->bypassed);
}

TEST(RouteController, EngineChangeRestartsARunningPipelineOnceAndOnlyStoresWhenStopped) {
    FixedSend rig(false);
    auto& c = rig.c();
    c.setEngine(EngineKind::dfn3);
    EXPECT_TRUE(rig.pipelines.empty());
    c.startIfNeeded();
    ASSERT_EQ(rig.pipelines.size(), 1u);
    EXPECT_EQ(rig.current()->engine, EngineKind::dfn3);
    const uint64_t revision = c.stateRevision();
    c.setEngine(EngineKind::rnnoise);
    ASSERT_EQ(rig.pipelines.size(), 2u);
    EXPECT_TRUE(rig.pipelines[0]->stopped);
    EXPECT_EQ(rig.current()->engine, EngineKind::rnnoise);
    EXPECT_EQ(c.appliedEngine(), EngineKind::rnnoise);
    // engine + isRunning off + start + isRunning on
    EXPECT_EQ(c.stateRevision(), revision + 4);
    c.setEngine(EngineKind::rnnoise);
    EXPECT_EQ(rig.pipelines.size(), 2u);
}

TEST(RouteController, AMomentaryGapInTheDeviceListIsIgnored) {
    FixedSend rig;
    auto& c = rig.c();
    const auto listed = c.devices();
    rig.disappearanceConfirmed = [](const std::string&, std::optional<AudioDeviceID>) { return false; };
    rig.unplug("usb");
    c.refreshDevices();
    EXPECT_EQ(c.devices().size(), listed.size());
    EXPECT_TRUE(c.isRunning());
    EXPECT_FALSE(c.isRecovering());

    // Confirmed: the route recovers as after a reported disappearance, naming the refresh.
    std::optional<AudioDeviceID> askedID;
    rig.disappearanceConfirmed = [&](const std::string&, std::optional<AudioDeviceID> id) {
        askedID = id;
        return true;
    };
    c.refreshDevices();
    EXPECT_EQ(askedID, 7u);
    EXPECT_FALSE(c.isRunning());
    ASSERT_TRUE(c.isRecovering());
    EXPECT_EQ(c.status(), kUnpluggedPrefix +
                              "Device \"USB Mic\" disappeared while running (observed while refreshing devices)." +
                              kDisappearedSuffix);
}

TEST(RouteController, UnpluggedMicrophoneWaitsForItsArrivalThenSettles) {
    FixedSend rig;
    auto& c = rig.c();
    rig.unplug("usb");
    rig.failCurrent(unplugged("usb", "USB Mic"));
    ASSERT_TRUE(c.isRecovering());
    EXPECT_EQ(c.episode()->id, 1);
    EXPECT_EQ(c.episode()->phase, Phase::waiting);
    EXPECT_EQ(c.episode()->targetUID, "usb");
    EXPECT_EQ(c.status(),
              kUnpluggedPrefix + "Device \"USB Mic\" disappeared while running (unplugged?)." + kDisappearedSuffix);
    EXPECT_TRUE(rig.logged("episode 1 began: disappeared"));
    EXPECT_EQ(rig.liveWatchUIDs(), std::vector<std::string>{"usb"});

    // No retries while it is away, however long.
    rig.advance(120.0);
    EXPECT_EQ(rig.pipelines.size(), 1u);
    EXPECT_EQ(c.selectedUID(), "usb");
    // The built-in microphone is present but was not chosen: never used.
    rig.arrive("builtin");
    EXPECT_EQ(rig.pipelines.size(), 1u);

    rig.devices.push_back(mic(12, "usb", "USB Mic"));  // back under a new ID
    rig.arrive("usb");
    ASSERT_TRUE(c.isRunning());
    EXPECT_EQ(rig.current()->deviceUID, "usb");
    EXPECT_EQ(c.episode()->phase, Phase::settling);
    EXPECT_EQ(c.episode()->startAttempts, 1);
    EXPECT_EQ(c.status(), std::nullopt);
    EXPECT_TRUE(rig.logged("episode 1 start succeeded (attempt 1); settling"));
    EXPECT_EQ(c.autoRebuildCount(), 1);
    EXPECT_EQ(rig.current()->stats->snapshot().autoRebuilds, 1);

    rig.advance(4.9);
    EXPECT_TRUE(c.isRecovering());
    rig.advance(0.2);
    EXPECT_FALSE(c.isRecovering());
    EXPECT_TRUE(rig.logged("episode 1 settled (attempts: 1)"));
    EXPECT_EQ(rig.liveWatchCount(), 0u);
    EXPECT_TRUE(c.isRunning());

    // The next pipeline carries the count on.
    c.setEngine(EngineKind::passthrough);
    EXPECT_EQ(rig.current()->stats->snapshot().autoRebuilds, 1);
}

const std::string kVirtualSuffix = " It resumes automatically when the Wexlo virtual devices are back.";

// The server going away takes App IO (and with it every device); what each route's pipeline
// reports first differs, and both routes must come back once the driver's devices are there.
TEST(RouteController, LosingTheVirtualDevicesOrTheServerWaitsForThemThenSettles) {
    struct Case {
        RouteRig::Route route;
        bool following;
        std::string lostUID;  // what the pipeline reported
        bool serverGone;      // every device went, not only App IO
    };
    for (const Case& k :
         {Case{RouteRig::Route::recv, false, "WexloAppIO_UID", true},
          Case{RouteRig::Route::recv, true, "WexloAppIO_UID", false}, Case{RouteRig::Route::send, false, "usb", true},
          Case{RouteRig::Route::send, true, "WexloAppIO_UID", true}}) {
        SCOPED_TRACE(std::string(k.route == RouteRig::Route::send ? "send" : "recv") + " lost " + k.lostUID);
        RouteRig rig(k.route, true);
        const std::string key = k.route == RouteRig::Route::send ? "send.input" : "recv.output";
        const AudioDeviceInfo device =
            k.route == RouteRig::Route::send ? mic(7, "usb", "USB Mic") : speaker(7, "usb", "USB Phones");
        const AudioDeviceInfo other =
            k.route == RouteRig::Route::send ? mic(5, "builtin", "Built-in") : speaker(5, "builtin", "Built-in");
        rig.devices = {other, device};
        rig.systemDefault = "usb";
        rig.defaults->setString(key + "SelectionPolicy", k.following ? "followSystemDefault" : "fixed");
        rig.defaults->setString(key + "UID", "usb");
        rig.defaults->setStringArray(key + "History", {"usb", "builtin"});
        auto& c = rig.make();
        c.startIfNeeded();
        ASSERT_TRUE(c.isRunning());

        rig.virtualDevicesPresent = false;
        if (k.serverGone) rig.devices.clear();
        const std::string name = k.lostUID == "usb" ? device.name : "Wexlo App IO";
        rig.failCurrent(unplugged(k.lostUID, name));
        ASSERT_TRUE(c.isRecovering());
        EXPECT_FALSE(c.isRunning());
        EXPECT_EQ(c.status(), kUnpluggedPrefix + "Device \"" + name + "\" disappeared while running (unplugged?)." +
                                  kVirtualSuffix);
        EXPECT_EQ(c.episode()->targetUID, "usb");
        EXPECT_TRUE(rig.logged("episode 1 began: virtual devices lost"));
        const auto watched = rig.liveWatchUIDs();
        EXPECT_NE(std::find(watched.begin(), watched.end(), "WexloAppIO_UID"), watched.end());

        // The device list may come back before App IO does: no attempt, no back-off.
        rig.devices = {other, device};
        rig.arrive("usb");
        rig.advance(60.0);
        EXPECT_EQ(rig.pipelines.size(), 1u);
        EXPECT_EQ(c.episode()->phase, Phase::waiting);

        rig.virtualDevicesPresent = true;
        rig.arrive("WexloAppIO_UID");
        ASSERT_TRUE(c.isRunning());
        EXPECT_EQ(rig.current()->deviceUID, "usb");
        EXPECT_EQ(c.episode()->phase, Phase::settling);
        rig.advance(5.1);
        EXPECT_FALSE(c.isRecovering());
        EXPECT_TRUE(rig.logged("episode 1 settled (attempts: 1)"));
        EXPECT_EQ(rig.liveWatchCount(), 0u);
    }
}

// The server goes again while a recovered pipeline settles: the same episode waits again, and a
// start that finds App IO missing right after it came back backs off as any other.
TEST(RouteController, AVirtualDeviceLossDuringAnEpisodeContinuesItAndWaitsAgain) {
    FixedSend rig;
    auto& c = rig.c();
    rig.unplug("usb");
    rig.failCurrent(unplugged("usb", "USB Mic"));
    rig.devices.push_back(mic(12, "usb", "USB Mic"));
    rig.arrive("usb");
    ASSERT_EQ(c.episode()->phase, Phase::settling);

    rig.virtualDevicesPresent = false;
    rig.failCurrent(unplugged("WexloAppIO_UID", "Wexlo App IO"));
    ASSERT_TRUE(c.isRecovering());
    EXPECT_EQ(c.episode()->id, 1);
    EXPECT_TRUE(c.episode()->awaitsVirtualDevices);
    EXPECT_EQ(c.status(),
              kUnpluggedPrefix + "Device \"Wexlo App IO\" disappeared while running (unplugged?)." + kVirtualSuffix);
    EXPECT_TRUE(rig.logged("episode 1 continues: disappeared"));
    rig.advance(60.0);
    EXPECT_EQ(rig.pipelines.size(), 2u);

    rig.virtualDevicesPresent = true;
    rig.constructionErrors["usb"] = "missing-appio";
    rig.arrive("WexloAppIO_UID");
    EXPECT_EQ(c.episode()->phase, Phase::backingOff);
    rig.constructionErrors.clear();
    rig.advance(rig.sleeps.back() + 0.01);
    ASSERT_TRUE(c.isRunning());
    rig.advance(5.1);
    EXPECT_FALSE(c.isRecovering());
}

TEST(RouteController, BackoffDelaysGrowWithJitterAndSaturate) {
    FixedSend rig;
    auto& c = rig.c();
    rig.jitters = {0.8, 1.2, 1.0, 1.0, 1.0, 1.0, 1.0, 0.8, 1.2};
    rig.failCurrent(rateChanged("usb"));
    EXPECT_EQ(c.rateChangeCount(), 1);
    ASSERT_TRUE(c.isRecovering());
    EXPECT_EQ(c.status(), kUnpluggedPrefix + rateChanged("usb").message + kRateSuffix);
    EXPECT_TRUE(rig.logged("episode 1 began: sampleRateChanged"));
    EXPECT_EQ(c.episode()->phase, Phase::backingOff);

    // Every new pipeline fails again at once; each failure schedules the next, longer wait.
    const std::vector<double> expected = {0.4, 1.2, 2, 4, 8, 15, 30, 24, 36};
    for (size_t i = 0; i < expected.size(); ++i) {
        // Every start also sleeps the 5 s settling period; the back-offs are the other sleeps.
        std::vector<double> backoffs;
        std::copy_if(rig.sleeps.begin(), rig.sleeps.end(), std::back_inserter(backoffs),
                     [](double s) { return s != 5.0; });
        ASSERT_EQ(backoffs.size(), i + 1);
        EXPECT_NEAR(backoffs.back(), expected[i], 1e-9) << "back-off " << i;
        char line[64];
        std::snprintf(line, sizeof line, "episode 1 next attempt in %.1fs", expected[i]);
        EXPECT_TRUE(rig.logged(line)) << line;
        const size_t built = rig.pipelines.size();
        rig.advance(expected[i] - 0.01);
        EXPECT_EQ(rig.pipelines.size(), built) << "too early at back-off " << i;
        rig.advance(0.01);
        ASSERT_EQ(rig.pipelines.size(), built + 1) << "no attempt after back-off " << i;
        rig.failCurrent(rateChanged("usb"));
        EXPECT_TRUE(rig.logged("episode 1 continues: sampleRateChanged"));
    }
    EXPECT_EQ(c.episode()->backoffStep, 10);
    EXPECT_EQ(c.rateChangeCount(), 10);
    EXPECT_EQ(rig.current()->stats->snapshot().rateChanges, 9);  // installed before its own failure
}

TEST(RouteController, StartFailuresDuringAnEpisodeMoveToTheEndOfTheCandidates) {
    FixedSend rig;
    auto& c = rig.c();
    // "builtin" is in the history and confirmed absent when the episode begins.
    rig.unplug("builtin");
    c.refreshDevices();
    rig.unplug("usb");
    rig.failCurrent(unplugged("usb", "USB Mic"));
    ASSERT_EQ(c.episode()->autoSwitchUIDs, std::vector<std::string>{"builtin"});
    EXPECT_EQ(rig.liveWatchUIDs(), (std::vector<std::string>{"usb", "builtin"}));

    // It arrives but cannot start: recorded as failed, back-off, status says it retries.
    rig.devices.push_back(mic(20, "builtin", "Built-in Microphone"));
    rig.startErrors["builtin"] = "cannot open";
    rig.arrive("builtin");
    EXPECT_FALSE(c.isRunning());
    EXPECT_EQ(c.status(), "Failed to start: cannot open Retrying automatically.");
    EXPECT_EQ(c.episode()->failedStartUIDs, std::vector<std::string>{"builtin"});
    EXPECT_TRUE(c.episode()->autoSwitchUIDs.empty());
    EXPECT_EQ(c.episode()->phase, Phase::backingOff);
    EXPECT_TRUE(c.isRecovering());

    // After the back-off the failed device is still tried (last), and now it starts.
    rig.startErrors.clear();
    rig.advance(0.5);
    ASSERT_TRUE(c.isRunning());
    EXPECT_EQ(rig.current()->deviceUID, "builtin");
    EXPECT_EQ(c.episode()->targetUID, "builtin");
    EXPECT_TRUE(c.episode()->failedStartUIDs.empty());
    // The lost microphone may win the route back while this one settles.
    EXPECT_EQ(c.episode()->autoSwitchUIDs, std::vector<std::string>{"usb"});
}

TEST(RouteController, OnlyHistoryDevicesConfirmedAbsentAtEpisodeStartAreSwitchedTo) {
    FixedSend rig(false);
    rig.defaults->setStringArray("send.inputHistory", {"usb", "builtin", "headset"});
    rig.devices.push_back(mic(30, "headset", "Headset"));
    rig.c().refreshDevices();
    rig.c().startIfNeeded();
    auto& c = rig.c();
    rig.unplug("headset");
    c.refreshDevices();  // remembered, now confirmed absent
    rig.unplug("usb");
    rig.failCurrent(unplugged("usb", "USB Mic"));
    // "builtin" is present and was not chosen; "headset" is confirmed absent.
    EXPECT_EQ(c.episode()->autoSwitchUIDs, std::vector<std::string>{"headset"});
    EXPECT_TRUE(std::count(rig.absenceQueries.begin(), rig.absenceQueries.end(),
                           std::make_pair(std::string("headset"), std::optional<AudioDeviceID>(30))));

    rig.arrive("builtin");
    EXPECT_FALSE(c.isRunning());
    rig.devices.push_back(mic(31, "headset", "Headset"));
    rig.arrive("headset");
    ASSERT_TRUE(c.isRunning());
    EXPECT_EQ(c.selectedUID(), "headset");
    EXPECT_EQ(c.episode()->phase, Phase::settling);

    // While it settles, the microphone the user picked comes back and takes the route.
    rig.devices.push_back(mic(32, "usb", "USB Mic"));
    rig.arrive("usb");
    ASSERT_TRUE(c.isRunning());
    EXPECT_EQ(rig.current()->deviceUID, "usb");
    EXPECT_TRUE(rig.logged("episode 1 continues: preferred reappeared during settling (refresh)"));
    EXPECT_EQ(c.episode()->startAttempts, 2);
    rig.advance(5.0);
    EXPECT_FALSE(c.isRecovering());
    EXPECT_TRUE(rig.logged("episode 1 settled (attempts: 2)"));
}

TEST(RouteController, AHigherHistoryCandidateTakesOverWhileAFallbackSettles) {
    FixedSend rig(false);
    rig.defaults->setStringArray("send.inputHistory", {"usb", "desk", "headset"});
    rig.devices = {mic(7, "usb", "USB Mic"), mic(8, "desk", "Desk Mic"), mic(9, "headset", "Headset")};
    auto& c = rig.c();
    c.refreshDevices();
    c.startIfNeeded();
    rig.unplug("desk");
    rig.unplug("headset");
    c.refreshDevices();
    rig.unplug("usb");
    rig.failCurrent(unplugged("usb", "USB Mic"));
    ASSERT_EQ(c.episode()->autoSwitchUIDs, (std::vector<std::string>{"desk", "headset"}));

    rig.devices.push_back(mic(19, "headset", "Headset"));
    rig.arrive("headset");
    ASSERT_EQ(rig.current()->deviceUID, "headset");
    EXPECT_EQ(c.episode()->phase, Phase::settling);
    // "desk" comes before "headset" in the history: it takes the route while it settles.
    rig.devices.push_back(mic(18, "desk", "Desk Mic"));
    rig.arrive("desk");
    EXPECT_TRUE(rig.logged("episode 1 continues: higher candidate appeared during settling"));
    ASSERT_TRUE(c.isRunning());
    EXPECT_EQ(rig.current()->deviceUID, "desk");
    EXPECT_EQ(c.episode()->targetUID, "desk");
    EXPECT_EQ(c.episode()->phase, Phase::settling);
}

// A send route following the system default "usb", running on it.
struct FollowingSend : RouteRig {
    FollowingSend() : RouteRig(Route::send, true) {
        devices = {mic(5, "builtin", "Built-in Microphone"), mic(7, "usb", "USB Mic"), mic(8, "desk", "Desk Mic")};
        systemDefault = "usb";
        defaults->setString("send.inputUID", "builtin");
        make();
        c().startIfNeeded();
    }
};

TEST(RouteController, FollowsTheSystemDefaultAndMigratesOnce) {
    FollowingSend rig;
    auto& c = rig.c();
    EXPECT_EQ(c.selectionPolicy(), DeviceSelectionPolicy::followSystemDefault);
    EXPECT_EQ(rig.defaults->stringValue("send.inputSelectionPolicy"), "followSystemDefault");
    // Migration runs before the first listing, so the notice names the saved UID.
    EXPECT_EQ(c.migrationNotice(), "Now following the system default (was: builtin).");
    EXPECT_TRUE(c.isFollowMonitorArmed());
    ASSERT_TRUE(c.isRunning());
    EXPECT_EQ(rig.current()->deviceUID, "usb");

    rig.changeDefault("desk");
    EXPECT_EQ(rig.current()->deviceUID, "desk");
    EXPECT_EQ(rig.pipelines.size(), 2u);
    EXPECT_EQ(c.preferredUID(), "desk");

    c.stop();
    EXPECT_FALSE(c.isFollowMonitorArmed());
    EXPECT_TRUE(rig.defaultWatches.back()->stopped);
}

TEST(RouteController, AnUnusableDefaultShowsTheCaptionWhileRunningAndTheStatusWhenIdle) {
    {
        FollowingSend rig;
        auto& c = rig.c();
        rig.changeDefault(std::nullopt);
        EXPECT_TRUE(c.isRunning());
        EXPECT_EQ(rig.current()->deviceUID, "usb");
        EXPECT_EQ(c.followCaption(), "Still using \"USB Mic\" \u2014 the system default is currently unreadable.");
        EXPECT_EQ(c.status(), std::nullopt);
        rig.changeDefault("WexloMic_UID");
        EXPECT_EQ(c.followCaption(), "Still using \"USB Mic\" \u2014 the system default is a Wexlo virtual device.");
        EXPECT_EQ(rig.pipelines.size(), 1u);
        rig.changeDefault("usb");
        EXPECT_EQ(c.followCaption(), std::nullopt);
    }
    struct Case {
        RouteRig::Route route;
        std::optional<std::string> systemDefault;
        std::string status;
    };
    const std::vector<Case> cases = {
        {RouteRig::Route::send, "WexloMic_UID",
         "The system default input is a Wexlo virtual device, so it cannot be followed. Choose a physical "
         "microphone in your desktop's sound settings, or pick a device explicitly."},
        {RouteRig::Route::send, std::nullopt, "Waiting for the system default input to become readable."},
        {RouteRig::Route::recv, "WexloSpeaker_UID",
         "The system default output is a Wexlo virtual device, so it cannot be followed. Choose a physical output "
         "in your desktop's sound settings, or pick a device explicitly."},
        {RouteRig::Route::recv, std::nullopt, "Waiting for the system default output to become readable."},
    };
    for (const Case& k : cases) {
        RouteRig rig(k.route, true);
        rig.devices = {AudioDeviceInfo{5, "dev", "Dev", 1, 2, 48000.0}};
        rig.systemDefault = k.systemDefault;
        rig.defaults->setString(
            k.route == RouteRig::Route::send ? "send.inputSelectionPolicy" : "recv.outputSelectionPolicy",
            "followSystemDefault");
        rig.make().startIfNeeded();
        EXPECT_FALSE(rig.c().isRunning());
        EXPECT_EQ(rig.c().status(), k.status);
        EXPECT_EQ(rig.c().followCaption(), std::nullopt);
    }
}

TEST(RouteController, PendingMigrationKeepsTheSavedDeviceUntilADefaultIsUsable) {
    RouteRig rig;
    rig.devices = {mic(5, "builtin", "Built-in Microphone"), mic(7, "usb", "USB Mic")};
    rig.systemDefault = "WexloMic_UID";
    rig.defaults->setString("send.inputUID", "usb");
    rig.make().startIfNeeded();
    auto& c = rig.c();
    EXPECT_EQ(c.selectionPolicy(), DeviceSelectionPolicy::followMigrationPending);
    EXPECT_EQ(c.pickerSelection(), DevicePickerSelection::systemDefault());
    ASSERT_TRUE(c.isRunning());
    EXPECT_EQ(rig.current()->deviceUID, "usb");
    rig.changeDefault("builtin");
    EXPECT_EQ(c.selectionPolicy(), DeviceSelectionPolicy::followSystemDefault);
    EXPECT_EQ(rig.defaults->stringValue("send.inputSelectionPolicy"), "followSystemDefault");
    EXPECT_EQ(rig.current()->deviceUID, "builtin");
}

TEST(RouteController, ADefaultChangeDuringBackoffResetsTheStepAndTriesAtOnce) {
    FollowingSend rig;
    auto& c = rig.c();
    rig.startErrors["usb"] = "busy";
    rig.failCurrent(rateChanged("usb"));
    rig.advance(0.5);  // attempt fails: second back-off
    rig.advance(1.0);  // third
    ASSERT_TRUE(c.isRecovering());
    EXPECT_EQ(c.episode()->backoffStep, 3);
    EXPECT_EQ(c.episode()->phase, Phase::backingOff);
    const size_t built = rig.pipelines.size();

    rig.changeDefault("desk");
    EXPECT_TRUE(rig.logged("episode 1 retargets (system default changed)"));
    ASSERT_TRUE(c.isRunning());
    EXPECT_EQ(rig.pipelines.size(), built + 1);
    EXPECT_EQ(rig.current()->deviceUID, "desk");
    EXPECT_EQ(c.episode()->targetUID, "desk");
    EXPECT_EQ(c.episode()->backoffStep, 0);
    EXPECT_EQ(c.episode()->phase, Phase::settling);
    EXPECT_EQ(rig.liveWatchUIDs(), std::vector<std::string>{"desk"});
    rig.advance(5.0);
    EXPECT_FALSE(c.isRecovering());
}

TEST(RouteController, AFollowedStartFailureOpensADeferredEpisode) {
    RouteRig rig;
    rig.devices = {mic(7, "usb", "USB Mic")};
    rig.systemDefault = "usb";
    rig.startErrors["usb"] = "busy";
    rig.make().startIfNeeded();
    auto& c = rig.c();
    ASSERT_TRUE(c.isRecovering());
    EXPECT_EQ(c.status(), "Failed to start: busy Retrying automatically.");
    EXPECT_TRUE(rig.logged("episode 1 began: start failure (policy: followSystemDefault)"));
    EXPECT_EQ(c.episode()->phase, Phase::backingOff);
    rig.startErrors.clear();
    rig.advance(0.5);
    EXPECT_TRUE(c.isRunning());
}

TEST(RouteController, PickingADeviceEndsRecoveryAndStartsOnIt) {
    FixedSend rig;
    auto& c = rig.c();
    rig.unplug("usb");
    rig.failCurrent(unplugged("usb", "USB Mic"));
    const uint64_t revision = c.stateRevision();
    // Picking the device the episode waits for changes nothing.
    c.selectDevice("usb");
    EXPECT_TRUE(c.isRecovering());
    EXPECT_EQ(c.stateRevision(), revision);

    c.selectDevice("builtin");
    EXPECT_FALSE(c.isRecovering());
    EXPECT_EQ(rig.liveWatchCount(), 0u);
    ASSERT_TRUE(c.isRunning());
    EXPECT_EQ(rig.current()->deviceUID, "builtin");
    EXPECT_EQ(rig.defaults->stringValue("send.inputUID"), "builtin");
    EXPECT_EQ(rig.defaults->stringArray("send.inputHistory"), (std::vector<std::string>{"builtin", "usb"}));
    EXPECT_EQ(c.absentSelectionPlaceholder(), std::nullopt);
}

TEST(RouteController, RetryResumesASuspendedEpisodeButNotWhileMaintenanceStopped) {
    FixedSend rig;
    auto& c = rig.c();
    rig.unplug("usb");
    rig.failCurrent(unplugged("usb", "USB Mic"));
    c.suspendForMaintenance("Paused for a driver operation.");
    EXPECT_TRUE(c.maintenanceStopped());
    ASSERT_TRUE(c.isRecovering());
    EXPECT_EQ(c.episode()->phase, Phase::suspended);
    EXPECT_EQ(rig.liveWatchCount(), 0u);
    EXPECT_TRUE(rig.logged("episode 1 suspended for maintenance"));

    const size_t logLines = rig.log.size();
    c.retry();
    c.startIfNeeded();
    EXPECT_EQ(rig.log.size(), logLines);
    EXPECT_EQ(c.episode()->phase, Phase::suspended);

    c.noteMaintenanceEnded();
    rig.devices.push_back(mic(40, "usb", "USB Mic"));
    c.retry();
    EXPECT_TRUE(rig.logged("episode 1 manual re-evaluate"));
    ASSERT_TRUE(c.isRunning());
    EXPECT_EQ(c.episode()->phase, Phase::settling);
}

// After a driver operation whose devices did not come back in time, a paused route waits for
// them as long as it takes, saying so, and starts once they are back.
TEST(RouteController, AfterMaintenanceARouteWaitsForTheVirtualDevicesHoweverLongItTakes) {
    const std::string waiting =
        kUnpluggedPrefix + "Wexlo App IO did not come back after the driver operation." + kVirtualSuffix;
    {
        SCOPED_TRACE("running before the operation");
        FixedSend rig;
        auto& c = rig.c();
        c.suspendForMaintenance("Paused.");
        rig.virtualDevicesPresent = false;
        c.noteMaintenanceEnded();
        c.resumeWhenVirtualDevicesReturn();
        ASSERT_TRUE(c.isRecovering());
        EXPECT_EQ(c.status(), waiting);
        rig.advance(3600.0);
        EXPECT_EQ(rig.pipelines.size(), 1u);
        rig.virtualDevicesPresent = true;
        rig.arrive("WexloAppIO_UID");
        EXPECT_TRUE(c.isRunning());
        EXPECT_EQ(c.status(), std::nullopt);
    }
    {
        SCOPED_TRACE("recovering before the operation");
        FixedSend rig;
        auto& c = rig.c();
        rig.unplug("usb");
        rig.failCurrent(unplugged("usb", "USB Mic"));
        c.suspendForMaintenance("Paused.");
        rig.virtualDevicesPresent = false;
        c.noteMaintenanceEnded();
        c.resumeWhenVirtualDevicesReturn();
        ASSERT_TRUE(c.isRecovering());
        EXPECT_EQ(c.episode()->id, 1);
        EXPECT_EQ(c.episode()->phase, Phase::waiting);
        EXPECT_EQ(c.status(), waiting);
        rig.virtualDevicesPresent = true;
        rig.arrive("WexloAppIO_UID");
        EXPECT_FALSE(c.isRunning());  // its microphone is still away
        rig.devices.push_back(mic(41, "usb", "USB Mic"));
        rig.arrive("usb");
        EXPECT_TRUE(c.isRunning());
    }
    {
        SCOPED_TRACE("devices already back: a plain retry");
        FixedSend rig;
        auto& c = rig.c();
        c.suspendForMaintenance("Paused.");
        c.noteMaintenanceEnded();
        c.resumeWhenVirtualDevicesReturn();
        EXPECT_TRUE(c.isRunning());
        EXPECT_FALSE(c.isRecovering());
    }
}

TEST(RouteController, MaintenanceStopsARunningRouteWithTheGivenReason) {
    FixedSend rig;
    auto& c = rig.c();
    const uint64_t revision = c.stateRevision();
    c.suspendForMaintenance("Paused.");
    EXPECT_FALSE(c.isRunning());
    EXPECT_FALSE(c.isRecovering());
    EXPECT_EQ(c.status(), "Paused.");
    EXPECT_EQ(c.stateRevision(), revision + 2);  // maintenanceStopped, isRunning
    c.noteMaintenanceEnded();
    EXPECT_FALSE(c.isRunning());
    c.retry();
    EXPECT_TRUE(c.isRunning());
}

TEST(RouteController, StatisticsPollPublishesLogsReplacementsAndStopsOnConverterErrors) {
    FixedSend rig;
    auto& c = rig.c();
    c.setStatsPublicationEnabled(true);
    ASSERT_TRUE(c.stats().has_value());
    rig.current()->stats->framesProcessed.store(480);
    rig.advance(1.0);
    EXPECT_EQ(c.stats()->framesProcessed, 480);
    // Samples the engine guard replaced are logged once per growth, not on every poll.
    rig.current()->stats->replacedSamples.store(3);
    rig.advance(1.0);
    rig.advance(1.0);
    EXPECT_EQ(std::count(rig.log.begin(), rig.log.end(),
                         "pipeline replaced 3 samples that were NaN, infinite or beyond \u00b116 (total 3)"),
              1);
    rig.current()->stats->replacedSamples.store(5);
    rig.advance(1.0);
    EXPECT_EQ(rig.log.back(), "pipeline replaced 2 samples that were NaN, infinite or beyond \u00b116 (total 5)");
    rig.current()->stats->playbackConverterErrors.store(1);
    rig.advance(1.0);
    EXPECT_FALSE(c.isRunning());
    EXPECT_EQ(c.stats(), std::nullopt);
    EXPECT_EQ(c.status(), "Stopped because real-time sample-rate conversion failed. Click \"Retry\".");
}

TEST(RouteController, ReceiveLatencyTextFollowsThePipeline) {
    RouteRig rig(RouteRig::Route::recv, false);
    rig.devices = {speaker(3, "hp", "Headphones", 50000.0)};
    // passthrough 0 + priming 30 + 480 frames at 48 kHz 10 + 120 frames at 50 kHz 2.4 = 42.4 ms
    rig.outputRate = 50000.0;
    rig.outputBufferFrames = 120;
    auto& c = rig.make();
    c.setEngine(EngineKind::passthrough);
    c.startIfNeeded();
    EXPECT_EQ(c.latencyText(), "Added latency ~42 ms (estimated)");
    c.setEngine(EngineKind::rnnoise);  // 20 ms more
    EXPECT_EQ(c.latencyText(), "Added latency ~62 ms (estimated)");
    c.stop();
    EXPECT_EQ(c.latencyText(), std::nullopt);
}

// The pipeline's priming deepens after underruns; the text and the snapshot follow it.
TEST(RouteController, LatencyTextAndSnapshotFollowThePrimingTarget) {
    RouteRig rig(RouteRig::Route::recv, false);
    rig.devices = {speaker(3, "hp", "Headphones")};
    rig.primingSamples = 704;  // no whole number of frames, as on 256-sample blocks
    auto& c = rig.make();
    c.setEngine(EngineKind::passthrough);
    c.startIfNeeded();
    // passthrough 0 + priming 14.7 + two 10 ms device buffers
    EXPECT_EQ(c.latencyText(), "Added latency ~35 ms (estimated)");
    EXPECT_EQ(c.runtimeSnapshot().actual->primingSamples, 704);

    rig.current()->primingSamples = 704 + 480;
    EXPECT_EQ(c.runtimeSnapshot().actual->primingSamples, 1184);
    EXPECT_EQ(c.latencyText(), "Added latency ~35 ms (estimated)");
    rig.advance(1.0);  // the statistics poll notices
    EXPECT_EQ(c.latencyText(), "Added latency ~45 ms (estimated)");

    // A new pipeline starts low again.
    c.setEngine(EngineKind::rnnoise);
    EXPECT_EQ(c.latencyText(), "Added latency ~55 ms (estimated)");
}

TEST(RouteController, FreshInstallationsPickTheFallbackDeviceAndStoreIt) {
    struct Case {
        RouteRig::Route route;
        std::vector<AudioDeviceInfo> devices;
        std::string expected;
        std::string key;
    };
    const std::vector<Case> cases = {
        {RouteRig::Route::send, {mic(1, "a", "Built-in Microphone"), mic(2, "b", "yeti nano")}, "b", "send"},
        {RouteRig::Route::recv,
         {speaker(1, "a", "Built-in Speakers"), speaker(2, "b", "External Headphones")},
         "b",
         "recv"},
    };
    for (const Case& k : cases) {
        RouteRig rig(k.route, false);
        rig.devices = k.devices;
        rig.make();
        EXPECT_EQ(rig.c().selectedUID(), k.expected);
        const std::string prefix = k.key == "send" ? "send.input" : "recv.output";
        EXPECT_EQ(rig.defaults->stringValue(prefix + "UID"), k.expected);
        EXPECT_EQ(rig.defaults->stringArray(prefix + "History"), std::vector<std::string>{});
    }
}

TEST(RouteController, StateRevisionAndSnapshotDescribeTheRoute) {
    FixedSend rig(false);
    auto& c = rig.c();
    RuntimePipelineSnapshot idle = c.runtimeSnapshot();
    EXPECT_FALSE(idle.actual.has_value());
    EXPECT_FALSE(idle.stats.has_value());
    EXPECT_EQ(idle.desired.selectedDeviceUID, "usb");
    EXPECT_EQ(idle.desired.selectionPolicy, "fixed");
    EXPECT_EQ(idle.desired.engine, "rnnoise");

    c.startIfNeeded();
    rig.current()->stats->framesProcessed.store(960);
    rig.current()->stats->lostCycles.store(2);
    rig.current()->stats->graphXruns.store(5);
    RuntimePipelineSnapshot running = c.runtimeSnapshot();
    EXPECT_EQ(running.stateRevision, idle.stateRevision + 2);  // start + isRunning
    EXPECT_EQ(running.pipelineGeneration, 1);
    EXPECT_TRUE(running.isRunning);
    ASSERT_TRUE(running.actual.has_value());
    EXPECT_EQ(running.actual->engine, "rnnoise");
    EXPECT_EQ(running.actual->inputDeviceUID, "usb");
    EXPECT_EQ(running.actual->outputDeviceUID, "WexloAppIO_UID");
    EXPECT_EQ(running.actual->engineLatencySamples, 960);
    EXPECT_EQ(running.stats->renderFrames, 960);
    EXPECT_EQ(running.stats->lostCycles, 2);
    EXPECT_EQ(running.stats->graphXruns, 5);

    // Episode begin and end each count once; clearing it from outside too.
    rig.unplug("usb");
    rig.failCurrent(unplugged("usb", "USB Mic"));
    const uint64_t recovering = c.stateRevision();
    EXPECT_TRUE(c.runtimeSnapshot().isRecovering);
    c.clearEpisode();
    EXPECT_EQ(c.stateRevision(), recovering + 1);
    c.setMaintenanceStopped(true);
    c.setMaintenanceStopped(true);
    EXPECT_EQ(c.stateRevision(), recovering + 2);
}

TEST(RouteController, PropertiesArePublishedInOrderWithChangeSignals) {
    const std::vector<const char*> sendNames = {
        "isRunning", "suppressionEnabled", "selectedInputUID", "engine",         "inputDevices", "stats",
        "status",    "selectionPolicy",    "followCaption",    "migrationNotice"};
    const std::vector<const char*> recvNames = {
        "isRunning", "suppressionEnabled", "selectedOutputUID", "engine",        "outputDevices",  "stats",
        "status",    "latencyText",        "selectionPolicy",   "followCaption", "migrationNotice"};
    for (const auto& [meta, names] : {std::pair{&SendController::staticMetaObject, sendNames},
                                      std::pair{&RecvController::staticMetaObject, recvNames}}) {
        ASSERT_EQ(meta->propertyCount() - meta->propertyOffset(), static_cast<int>(names.size()));
        for (size_t i = 0; i < names.size(); ++i) {
            const QMetaProperty property = meta->property(meta->propertyOffset() + static_cast<int>(i));
            EXPECT_STREQ(property.name(), names[i]);
            EXPECT_TRUE(property.hasNotifySignal()) << names[i];
        }
    }
    // A change reaches the view through its signal.
    FixedSend rig(false);
    auto& send = static_cast<SendController&>(rig.c());
    int running = 0;
    int selected = 0;
    QObject::connect(&send, &SendController::isRunningChanged, [&] { ++running; });
    QObject::connect(&send, &SendController::selectedInputUIDChanged, [&] { ++selected; });
    send.startIfNeeded();
    send.selectInput("builtin");
    EXPECT_EQ(running, 3);  // on, off for the switch, on
    EXPECT_EQ(selected, 1);
    EXPECT_EQ(send.property("selectedInputUID").toString(), "builtin");
}

}  // namespace
}  // namespace wexlo

namespace wexlo {
namespace {

// Failure reports, arrivals and default changes arrive on other threads while the main thread
// keeps rebuilding the route; only the main thread may touch the controller (ThreadSanitizer
// checks the hops), and stale reports must not disturb the current pipeline.
TEST(RouteControllerConcurrency, ReportsFromOtherThreadsMeetRestartsOnlyOnTheMainThread) {
    testing::RouteRig rig;
    rig.devices = {testing::mic(5, "builtin", "Built-in Microphone"), testing::mic(7, "usb", "USB Mic")};
    rig.systemDefault = "usb";
    rig.make().startIfNeeded();
    auto& c = rig.c();
    for (int i = 0; i < 4; ++i) c.setEngine(i % 2 ? EngineKind::rnnoise : EngineKind::passthrough);
    std::vector<Pipeline::FailureHandler> stale;
    for (size_t i = 0; i + 1 < rig.pipelines.size(); ++i) stale.push_back(rig.pipelines[i]->onFailure);
    const auto onDefaultChange = rig.defaultWatches.back()->onChange;

    std::atomic<bool> done{false};
    // One sweep of reports per round of the main thread: unpaced reporters on many cores post
    // faster than the main thread drains, and the drain would never end.
    std::atomic<int> mainRound{0};
    std::vector<std::thread> reporters;
    for (int t = 0; t < 3; ++t) {
        reporters.emplace_back([&, t] {
            int swept = -1;
            while (!done.load()) {
                const int round = mainRound.load();
                if (round == swept) {
                    std::this_thread::yield();
                    continue;
                }
                swept = round;
                for (const auto& handler : stale) handler(DeviceFailure::disappeared(t ? "usb" : "builtin", "Mic"));
                onDefaultChange();
            }
        });
    }
    for (int round = 0; round < 200; ++round) {
        mainRound.store(round);
        c.setEngine(round % 2 ? EngineKind::rnnoise : EngineKind::passthrough);
        rig.systemDefault = round % 3 ? "usb" : "builtin";
        rig.drain();
    }
    done.store(true);
    for (auto& reporter : reporters) reporter.join();
    // The reporters may have stopped before noticing the last default; it changes once more.
    onDefaultChange();
    rig.drain();

    // Only stale reports arrived: the route never recovered from anything and still runs.
    EXPECT_FALSE(c.isRecovering());
    ASSERT_TRUE(c.isRunning());
    EXPECT_EQ(rig.current()->deviceUID, *c.selectedUID());
    EXPECT_EQ(c.selectedUID(), rig.systemDefault);
    EXPECT_TRUE(c.runtimeSnapshot().actual.has_value());
}

}  // namespace
}  // namespace wexlo
