#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <set>

#include <QApplication>
#include <QQuickItem>
#include <QTest>

#include "DelegateRig.h"
#include "NCBarKit/Diagnostics/DiagnosticsPresentation.h"
#include "NCBarKit/Views/PopoverWindow.h"
#include "NCBarKit/Views/RouteLevelReader.h"
#include "NCBarKit/Views/RoutePickerModel.h"

namespace wexlo {
namespace {

using testing::DelegateRig;

void ensureGuiApplication() {
    static int argc = 1;
    static char name[] = "popover-tests";
    static char* argv[] = {name, nullptr};
    if (QCoreApplication::instance() == nullptr) {
        ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
        new QApplication(argc, argv);
    }
}

// Constructed before the delegate's rig, which would otherwise make a non-GUI application.
struct GuiApplicationFirst {
    GuiApplicationFirst() { ensureGuiApplication(); }
};

// The popup's content around a launched delegate, drawn offscreen.
struct PopoverRig : GuiApplicationFirst, DelegateRig {
    AppDelegate* app = nullptr;
    std::unique_ptr<DiagnosticsPresentation> presentation;
    std::unique_ptr<PopoverWindow> window;
    std::vector<bool> activity;

    PopoverRig() {
        app = &make();
        app->applicationDidFinishLaunching();
        presentation = std::make_unique<DiagnosticsPresentation>(
            [this] { return !app->driver().isBundled() || app->driver().isInstalled(); },
            [this](bool active) {
                activity.push_back(active);
                app->send().setStatsPublicationEnabled(active);
                app->recv().setStatsPublicationEnabled(active);
            });
    }
    ~PopoverRig() { window.reset(); }

    void open() {
        window = std::make_unique<PopoverWindow>(
            PopoverWindow::Content{app->send(), app->recv(), app->driver(), *app->defaultOutputGuard(),
                                   app->speakerIOMonitor(), *app->wakeRecovery(), *presentation},
            PopoverWindow::Kind::popup);
        ASSERT_EQ(window->status(), QQuickView::Ready) << errors();
        bool shown = false;
        QObject::connect(window.get(), &PopoverWindow::firstFrameShown, [&] { shown = true; });
        window->show();
        ASSERT_TRUE(test::processEventsUntil([&] { return shown; }, std::chrono::seconds(20)));
        presentation->setPopoverVisible(true);
        presentation->refreshAvailability();
    }
    std::string errors() const {
        std::string text;
        for (const auto& error : window->errors()) text += error.toString().toStdString() + "\n";
        return text;
    }
    void settle() { QCoreApplication::processEvents(); }

    static void collect(QQuickItem* item, std::set<std::string>& texts) {
        if (!item->isVisible()) return;
        for (const char* property : {"text", "displayText"}) {
            const QVariant value = item->property(property);
            if (value.typeId() == QMetaType::QString && !value.toString().isEmpty()) {
                texts.insert(value.toString().toStdString());
            }
        }
        for (QQuickItem* child : item->childItems()) collect(child, texts);
    }
    // Every text on screen: labels, buttons, toggles and the pickers' shown rows.
    std::set<std::string> visibleTexts() {
        settle();
        std::set<std::string> texts;
        collect(window->contentItem(), texts);
        return texts;
    }
    QQuickItem* item(const char* objectName) { return window->rootObject()->findChild<QQuickItem*>(objectName); }
    void click(const char* objectName) {
        QQuickItem* target = item(objectName);
        ASSERT_NE(target, nullptr) << objectName;
        ASSERT_TRUE(target->isVisible()) << objectName;
        settle();
        const QPointF centre = target->mapToScene(QPointF(target->width() / 2, target->height() / 2));
        QTest::mouseClick(window.get(), Qt::LeftButton, {}, centre.toPoint());
        settle();
    }
    void screenshot(const std::string& name) {
        settle();
        const std::filesystem::path dir = WEXLO_SCREENSHOT_DIR;
        std::filesystem::create_directories(dir);
        const QImage image = window->grabWindow();
        ASSERT_FALSE(image.isNull());
        ASSERT_TRUE(image.save(QString::fromStdString((dir / ("popover-" + name + ".png")).string())));
    }
};

void expectShown(const std::set<std::string>& texts, std::initializer_list<std::string> shown,
                 std::initializer_list<std::string> hidden) {
    for (const auto& text : shown) EXPECT_TRUE(texts.count(text)) << "missing: " << text;
    for (const auto& text : hidden) EXPECT_FALSE(texts.count(text)) << "should not show: " << text;
}

const std::string kSendHelp =
    "Set the meeting app's microphone to \"Wexlo Mic\". Audio always flows; the toggle only turns noise "
    "cancellation on or off.";
const std::string kRecvHelp =
    "Set the meeting app's output (speaker) to \"Wexlo Speaker\". Audio always flows; the toggle only turns noise "
    "cancellation on or off.";
const std::string kGateTitle = "Install the audio driver to get started";
const std::string kOutdated =
    "The installed driver is outdated (Wexlo App IO was not found). Click \"Reinstall\". It may take a few seconds "
    "for changes to take effect after installation.";

TEST(PopoverView, WithoutTheDriverOnlyTheInstallGateShowsUntilTheDriverIsInstalled) {
    PopoverRig rig;
    std::filesystem::remove_all(std::string(rig.directory) + "/HAL/Wexlo.driver");
    rig.app->driver().refresh();
    rig.open();
    rig.screenshot("install-gate");
    expectShown(rig.visibleTexts(),
                {"Wexlo", kGateTitle, "Install Driver",
                 "Wexlo removes noise through its virtual audio devices (\"Wexlo Mic\" / \"Wexlo Speaker\"). "
                 "Installing the driver asks for your administrator password once."},
                {"Remove my noise", "Remove others' noise", "Diagnostics", kSendHelp});

    std::filesystem::create_directories(std::string(rig.directory) + "/HAL/Wexlo.driver");
    rig.app->driver().refresh();
    expectShown(rig.visibleTexts(), {"Remove my noise", "Remove others' noise", "Diagnostics"}, {kGateTitle});
}

// The system default can change while the popup is open without any route noticing (a fixed
// route does not watch it); its row must still name the current default.
TEST(PopoverView, TheSystemDefaultRowFollowsTheDefaultWhileWatched) {
    for (const bool fixed : {true, false}) {
        SCOPED_TRACE(fixed ? "fixed" : "following");
        DelegateRig rig;
        rig.recvRig.devices.push_back(testing::speaker(3, "desk-speakers", "Desk Speakers"));
        AppDelegate& app = rig.make();
        app.applicationDidFinishLaunching();
        if (fixed) app.recv().selectDevice("phones");
        RoutePickerModel model(app.recv(), app.recv());
        const auto firstLabel = [&model] { return model.rows().front().toMap().value("label").toString().toStdString(); };
        EXPECT_EQ(firstLabel(), "System Default (Headphones)");

        model.setWatchingSystemDefault(true);
        rig.recvRig.changeDefault("desk-speakers");
        EXPECT_EQ(firstLabel(), "System Default (Desk Speakers)");

        model.setWatchingSystemDefault(false);
        if (fixed) {
            rig.recvRig.changeDefault("phones");
            EXPECT_EQ(firstLabel(), "System Default (Desk Speakers)") << "closed: no watch left";
        }
    }
}

TEST(PopoverView, BothRoutesRunningShowTheirControlsAndTheTogglesDriveTheRoutes) {
    PopoverRig rig;
    rig.open();
    rig.screenshot("running");
    const auto texts = rig.visibleTexts();
    expectShown(texts,
                {"Wexlo", "Remove my noise", "Remove others' noise", "Input", "Output", kSendHelp, kRecvHelp,
                 "Diagnostics", "Wexlo Speaker: playback IO stopped"},
                {"Retry", "Virtual Devices (Driver)", kGateTitle, "Send", "Receive"});
    // Both follow the system default: the pickers show the default row.
    EXPECT_TRUE(texts.count(rig.app->send().systemDefaultRowLabel()));
    EXPECT_TRUE(texts.count(rig.app->recv().systemDefaultRowLabel()));

    ASSERT_TRUE(rig.app->send().suppressionEnabled());
    rig.click("sendToggle");
    EXPECT_FALSE(rig.app->send().suppressionEnabled());
    EXPECT_TRUE(rig.sendRig.current()->bypassed);
    rig.click("sendToggle");
    EXPECT_TRUE(rig.app->send().suppressionEnabled());
    EXPECT_FALSE(rig.sendRig.current()->bypassed);

    // The latency line goes away while noise removal is off.
    ASSERT_TRUE(rig.app->recv().latencyText().has_value());
    const std::string latency = *rig.app->recv().latencyText();
    EXPECT_TRUE(rig.visibleTexts().count(latency));
    rig.click("recvToggle");
    EXPECT_FALSE(rig.visibleTexts().count(latency));

    // Either refresh button re-reads both device lists.
    rig.sendRig.devices.push_back(testing::mic(7, "usb-mic", "USB Mic"));
    rig.recvRig.devices.push_back(testing::speaker(8, "usb-dac", "USB DAC"));
    rig.click("refreshInput");
    EXPECT_EQ(rig.app->send().devices().size(), 2u);
    EXPECT_EQ(rig.app->recv().devices().size(), 2u);
}

TEST(PopoverView, TheMetersReadTheRunningPipelineOnlyWhileShown) {
    PopoverRig rig;
    rig.open();
    auto* send = rig.window->rootObject()->findChild<RouteLevelReader*>("sendLevels");
    auto* recv = rig.window->rootObject()->findChild<RouteLevelReader*>("recvLevels");
    ASSERT_NE(send, nullptr);
    ASSERT_NE(recv, nullptr);
    ASSERT_TRUE(rig.app->send().isRunning());
    EXPECT_TRUE(send->active());
    EXPECT_TRUE(recv->active());

    // 1.5 s of pauses at -40 dBFS that leave at -54, as the frame path records them.
    for (int i = 0; i < 150; ++i) rig.sendRig.current()->levels->record({0.01f, 0.02f}, {0.002f, 0.004f}, true);
    send->poll();
    EXPECT_DOUBLE_EQ(send->beforeDb(), -40.0);
    EXPECT_DOUBLE_EQ(send->afterDb(), -54.0);
    EXPECT_DOUBLE_EQ(send->beforePeakDb(), -34.0);
    ASSERT_TRUE(send->noiseRemovedKnown());
    EXPECT_DOUBLE_EQ(send->noiseRemovedDb(), 14.0);
    EXPECT_DOUBLE_EQ(recv->beforeDb(), LevelHistory::floorDb) << "each route its own";
    // Texts after the levels: the reader's own timer may poll meanwhile and, with no new frames,
    // drop the levels to silence; the figure lasts for the window.
    expectShown(rig.visibleTexts(), {"Before", "After", "Noise removed 14 dB"}, {});
    rig.screenshot("meters");

    // A stopped route's meters rest, and so do all of them while the popup is hidden.
    rig.sendRig.devices.clear();
    rig.sendRig.current()->onFailure(DeviceFailure::disappeared("desk-mic", "Desk Mic"));
    rig.sendRig.drain();
    rig.settle();
    ASSERT_FALSE(rig.app->send().isRunning());
    EXPECT_FALSE(send->active());
    EXPECT_FALSE(send->noiseRemovedKnown()) << "what it showed is cleared";
    EXPECT_TRUE(recv->active());
    rig.window->hide();
    rig.settle();
    EXPECT_FALSE(recv->active());
}

TEST(PopoverView, ARecoveringRouteShowsItsStatusAndRetry) {
    PopoverRig rig;
    rig.open();
    rig.sendRig.devices.clear();
    rig.sendRig.current()->onFailure(DeviceFailure::disappeared("desk-mic", "Desk Mic"));
    rig.sendRig.drain();
    ASSERT_TRUE(rig.app->send().status().has_value());
    rig.screenshot("recovering");
    expectShown(rig.visibleTexts(), {*rig.app->send().status(), "Retry", "Remove others' noise"}, {});
    EXPECT_TRUE(rig.item("sendRetry")->isVisible());
    EXPECT_FALSE(rig.item("recvRetry")->isVisible());
}

TEST(PopoverView, AnOutdatedDriverShowsTheDriverSection) {
    PopoverRig rig;
    rig.system->uninstallDriver();  // the folder stays, the server no longer offers App IO
    rig.app->driver().refresh();
    ASSERT_TRUE(rig.app->driver().needsReinstall());
    rig.open();
    rig.screenshot("driver-outdated");
    expectShown(rig.visibleTexts(),
                {"Virtual Devices (Driver)", "Installed", "Reinstall", "Uninstall", kOutdated, "Diagnostics"},
                {"Not Installed", kGateTitle});
}

TEST(PopoverView, ExpandedDiagnosticsShowLiveCountersOnlyWhilePublished) {
    PopoverRig rig;
    rig.open();
    rig.sendRig.current()->stats->framesProcessed = 1234;
    rig.sendRig.current()->stats->underruns = 2;
    rig.recvRig.current()->stats->reprimes = 3;
    rig.sendRig.current()->stats->lostCycles = 4;
    rig.sendRig.current()->stats->graphXruns = 7;
    EXPECT_TRUE(rig.activity.empty());
    rig.click("diagnosticsHeader");
    EXPECT_EQ(rig.activity, std::vector<bool>{true});
    ASSERT_TRUE(rig.app->send().stats().has_value());
    rig.screenshot("diagnostics");
    const auto texts = rig.visibleTexts();
    expectShown(texts, {"Send", "Receive", "frames 1234  underruns 2  overruns 0", "lost_cycles 4  xruns 7"}, {});
    EXPECT_TRUE(std::any_of(texts.begin(), texts.end(), [](const std::string& t) {
        return t.rfind("src_errors 0/0  fifo_drops 0  reprimes 3", 0) == 0;
    }));

    // Counters move while the section is open.
    rig.sendRig.current()->stats->framesProcessed = 5000;
    rig.advance(1.0);
    EXPECT_TRUE(rig.visibleTexts().count("frames 5000  underruns 2  overruns 0"));

    rig.click("diagnosticsHeader");
    EXPECT_EQ(rig.activity, (std::vector<bool>{true, false}));
    expectShown(rig.visibleTexts(), {"Diagnostics"}, {"Send", "Receive"});
}

TEST(PopoverView, PausedWakeRecoveryOffersResumeAndReconnect) {
    PopoverRig rig;
    WakeRecoveryController& recovery = *rig.app->wakeRecovery();
    recovery.setAutoRecovery(true);
    rig.open();
    recovery.manualFix();
    EXPECT_TRUE(rig.visibleTexts().count("Reconnecting…"));
    EXPECT_FALSE(rig.item("reconnect")->isEnabled());
    for (int i = 0; i < 40 && !recovery.automaticRecoveryPaused(); ++i) rig.advance(0.5);
    ASSERT_TRUE(recovery.automaticRecoveryPaused());
    rig.screenshot("recovery-paused");
    expectShown(rig.visibleTexts(),
                {"Automatic retries are paused because reconnection was not confirmed. In the meeting app, switch its "
                 "output to another device, wait about 5 seconds, then switch it back to Wexlo Speaker.",
                 "Reconnect Wexlo Devices", "Resume Auto-Recovery",
                 "Could not reconnect. In the meeting app, switch its output to another device, wait about 5 "
                 "seconds, then switch it back to Wexlo Speaker. If audio still bypasses Wexlo, reload the meeting "
                 "tab."},
                {"Reconnecting…"});
    EXPECT_TRUE(rig.item("reconnect")->isEnabled());
}

}  // namespace
}  // namespace wexlo
