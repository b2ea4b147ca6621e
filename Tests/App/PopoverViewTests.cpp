#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <map>
#include <filesystem>
#include <functional>
#include <set>

#include <QAccessible>
#include <QApplication>
#include <QPalette>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QTest>
#include <QtMath>

#include "../Support/Contrast.h"
#include "DelegateRig.h"
#include "NCBarKit/Diagnostics/DiagnosticsPresentation.h"
#include "NCBarKit/Views/DeviceListWindow.h"
#include "NCBarKit/Views/PopoverWindow.h"
#include "NCBarKit/Views/RouteLevelReader.h"
#include "NCCore/Offline/SoundFile.h"
#include "NCBarKit/Views/RoutePickerModel.h"
#include "NCBarKit/Routes/RouteController.h"

namespace wexlo {
namespace {

using testing::contrast;
using testing::DelegateRig;
using testing::luminance;

void ensureGuiApplication() {
    static int argc = 1;
    static char name[] = "popover-tests";
    static char* argv[] = {name, nullptr};
    if (QCoreApplication::instance() == nullptr) {
        ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
        new QApplication(argc, argv);
        // As with a screen reader attached: the controls build their accessible side.
        QAccessible::setActive(true);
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
    // Any script error of the views (a call to something QML cannot reach, a bad binding) fails
    // the test that caused it.
    std::vector<std::string> qmlWarnings;

    ~PopoverRig() {
        for (const auto& warning : qmlWarnings) ADD_FAILURE() << "QML: " << warning;
        window.reset();
    }

    void open() {
        window = std::make_unique<PopoverWindow>(
            PopoverWindow::Content{app->send(), app->recv(), app->driver(), *app->defaultOutputGuard(),
                                   app->speakerIOMonitor(), *app->wakeRecovery(), *presentation},
            PopoverWindow::Kind::popup);
        ASSERT_EQ(window->status(), QQuickView::Ready) << errors();
        QObject::connect(window->engine(), &QQmlEngine::warnings, [this](const QList<QQmlError>& warnings) {
            for (const auto& warning : warnings) qmlWarnings.push_back(warning.toString().toStdString());
        });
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
    // The views' shared setting, as on Wayland (false) or elsewhere.
    void setListsInOwnWindows(bool own) {
        QQmlComponent setter(window->engine());
        setter.setData(QByteArray("import QtQuick\nQtObject { Component.onCompleted: WexloStyle.listsInOwnWindows = ") +
                           (own ? "true" : "false") + " }",
                       QUrl(QStringLiteral("qrc:/wexlo/views/SetListsInOwnWindows.qml")));
        std::unique_ptr<QObject> done(setter.create());
        ASSERT_NE(done, nullptr) << setter.errorString().toStdString();
        settle();
    }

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
    // A key press delivered to `target` as the focused item.
    void key(QQuickItem* target, Qt::Key key, Qt::KeyboardModifiers modifiers = {}) {
        target->forceActiveFocus(Qt::TabFocusReason);
        settle();
        QTest::keyClick(window.get(), key, modifiers);
        settle();
    }
    void screenshot(const std::string& name) { screenshot(window.get(), name); }
    void screenshot(QQuickWindow* of, const std::string& name) {
        settle();
        const std::filesystem::path dir = WEXLO_SCREENSHOT_DIR;
        std::filesystem::create_directories(dir);
        const QImage image = of->grabWindow();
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

    rig.click("gateInstall");
    EXPECT_TRUE(rig.app->driver().busy());
    rig.finishDriverOperation();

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
        const auto firstLabel = [&model] {
            return model.rows().front().toMap().value("label").toString().toStdString();
        };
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

// A switch must never disagree with its route, whatever flipped it.
TEST(PopoverView, EveryWayOfFlippingAToggleGoesThroughTheRoute) {
    PopoverRig rig;
    rig.open();
    struct Way {
        const char* name;
        std::function<void(QQuickItem*)> flip;
    };
    const std::vector<Way> ways = {
        {"mouse", [&](QQuickItem* toggle) { rig.click(toggle->objectName().toUtf8().constData()); }},
        {"accessibility toggle",
         [](QQuickItem* toggle) {
             QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(toggle);
             ASSERT_NE(accessible, nullptr);
             ASSERT_NE(accessible->actionInterface(), nullptr);
             accessible->actionInterface()->doAction(QAccessibleActionInterface::toggleAction());
         }},
        {"accessibility press",
         [](QQuickItem* toggle) {
             QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(toggle);
             ASSERT_NE(accessible, nullptr);
             accessible->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
         }},
        {"space", [&](QQuickItem* toggle) { rig.key(toggle, Qt::Key_Space); }},
        {"return", [&](QQuickItem* toggle) { rig.key(toggle, Qt::Key_Return); }},
        {"enter", [&](QQuickItem* toggle) { rig.key(toggle, Qt::Key_Enter); }},
    };
    for (const char* name : {"sendToggle", "recvToggle"}) {
        RouteController& route =
            name == std::string("sendToggle") ? static_cast<RouteController&>(rig.app->send()) : rig.app->recv();
        testing::RouteRig& routeRig = name == std::string("sendToggle") ? rig.sendRig : rig.recvRig;
        QQuickItem* toggle = rig.item(name);
        ASSERT_NE(toggle, nullptr);
        for (const Way& way : ways) {
            SCOPED_TRACE(std::string(name) + " by " + way.name);
            const bool before = route.suppressionEnabled();
            way.flip(toggle);
            rig.settle();
            EXPECT_EQ(route.suppressionEnabled(), !before);
            ASSERT_NE(routeRig.current(), nullptr);
            EXPECT_EQ(routeRig.current()->bypassed, before);
            EXPECT_EQ(toggle->property("checked").toBool(), route.suppressionEnabled());
            QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(toggle);
            ASSERT_NE(accessible, nullptr);
            EXPECT_EQ(accessible->state().checked, route.suppressionEnabled());
        }
        // The route changed from elsewhere (the menu, a restore): the switch follows.
        route.setSuppression(!route.suppressionEnabled());
        rig.settle();
        EXPECT_EQ(toggle->property("checked").toBool(), route.suppressionEnabled()) << name;
    }
}

TEST(PopoverView, TheKeyboardReachesAndOperatesEveryControl) {
    PopoverRig rig;
    rig.sendRig.devices.push_back(testing::mic(7, "usb-mic", "USB Mic"));
    rig.app->send().refreshDevices();
    rig.open();

    // Tab walks every control once, Diagnostics included, each with a visible two-pixel ring.
    rig.item("sendToggle")->forceActiveFocus(Qt::TabFocusReason);
    std::vector<std::string> order;
    for (int i = 0; i < 8; ++i) {
        QQuickItem* focused = rig.window->activeFocusItem();
        ASSERT_NE(focused, nullptr);
        order.push_back(focused->objectName().toStdString());
        QQuickItem* ring = nullptr;
        for (QQuickItem* child : focused->childItems()) {
            if (QByteArray(child->metaObject()->className()).startsWith("FocusRing")) ring = child;
        }
        ASSERT_NE(ring, nullptr) << order.back();
        EXPECT_TRUE(ring->isVisible()) << order.back();
        EXPECT_EQ(ring->property("border").value<QObject*>()->property("width").toInt(), 2) << order.back();
        QTest::keyClick(rig.window.get(), Qt::Key_Tab);
        rig.settle();
    }
    EXPECT_EQ(order, (std::vector<std::string>{"sendToggle", "pickerInput", "refreshInput", "recvToggle",
                                               "pickerOutput", "refreshOutput", "reconnect", "diagnosticsHeader"}));

    rig.item("diagnosticsHeader")->forceActiveFocus(Qt::TabFocusReason);
    rig.screenshot("focus-diagnostics");

    // Return and Enter press the focused button; the Diagnostics header tells its state.
    rig.key(rig.item("diagnosticsHeader"), Qt::Key_Return);
    EXPECT_TRUE(rig.presentation->isExpanded());
    rig.key(rig.item("diagnosticsHeader"), Qt::Key_Enter, Qt::KeypadModifier);
    EXPECT_FALSE(rig.presentation->isExpanded());
    rig.recvRig.devices.push_back(testing::speaker(8, "usb-dac", "USB DAC"));
    rig.key(rig.item("refreshOutput"), Qt::Key_Return);
    EXPECT_EQ(rig.app->recv().devices().size(), 2u);

    // A closed picker opens on Down without choosing anything; in the open list Down and Return choose.
    QQuickItem* picker = rig.item("pickerInput");
    QObject* list = picker->property("popup").value<QObject*>();
    ASSERT_NE(list, nullptr);
    const auto before = rig.app->send().pickerSelection();
    for (const Qt::Key key : {Qt::Key_Down, Qt::Key_Up}) {
        rig.key(picker, key);
        EXPECT_TRUE(list->property("visible").toBool()) << key;
        EXPECT_EQ(rig.app->send().pickerSelection(), before) << key;
        QTest::keyClick(rig.window.get(), Qt::Key_Escape);
        rig.settle();
        EXPECT_FALSE(list->property("visible").toBool()) << "Escape closes the list first";
    }
    rig.key(picker, Qt::Key_Return);
    EXPECT_TRUE(list->property("visible").toBool());
    QTest::keyClick(rig.window.get(), Qt::Key_Down);
    QTest::keyClick(rig.window.get(), Qt::Key_Down);
    QTest::keyClick(rig.window.get(), Qt::Key_Return);
    rig.settle();
    EXPECT_FALSE(list->property("visible").toBool());
    EXPECT_EQ(rig.app->send().pickerSelection(), DevicePickerSelection::device("usb-mic"));

    // Escape with no list open asks to close the popup.
    int closeRequests = 0;
    QObject::connect(rig.window.get(), &PopoverWindow::closeRequested, [&] { ++closeRequests; });
    rig.key(rig.item("recvToggle"), Qt::Key_Escape);
    EXPECT_EQ(closeRequests, 1);
    EXPECT_TRUE(rig.app->recv().suppressionEnabled()) << "Escape changes nothing";
}

struct AccessibleNode {
    QAccessible::Role role;
    std::string name;
    std::string value;
    std::string description;
    QAccessible::State state;
};

// The accessibility tree as a screen reader walks it, below the window.
std::vector<AccessibleNode> accessibleTree(QWindow* window) {
    std::vector<AccessibleNode> nodes;
    std::function<void(QAccessibleInterface*)> walk = [&](QAccessibleInterface* node) {
        if (node == nullptr || !node->isValid()) return;
        nodes.push_back({node->role(), node->text(QAccessible::Name).toStdString(),
                         node->text(QAccessible::Value).toStdString(),
                         node->text(QAccessible::Description).toStdString(), node->state()});
        for (int i = 0; i < node->childCount(); ++i) walk(node->child(i));
    };
    QAccessibleInterface* root = QAccessible::queryAccessibleInterface(window);
    for (int i = 0; root != nullptr && i < root->childCount(); ++i) walk(root->child(i));
    return nodes;
}

const AccessibleNode* findNode(const std::vector<AccessibleNode>& nodes, const std::string& name) {
    for (const auto& node : nodes) {
        if (node.name == name) return &node;
    }
    return nullptr;
}

TEST(PopoverView, AScreenReaderFindsNamedControlsAndTextsAndNothingHidden) {
    PopoverRig rig;
    rig.open();
    auto nodes = accessibleTree(rig.window.get());
    struct Expected {
        std::string name;
        QAccessible::Role role;
        std::string description;
    };
    const std::vector<Expected> expected = {
        {"Wexlo", QAccessible::StaticText, ""},
        {"Remove my noise", QAccessible::CheckBox, ""},
        {"Input", QAccessible::ComboBox, rig.app->send().systemDefaultRowLabel()},
        {"Refresh device list (Send)", QAccessible::Button, "Refresh device list"},
        {kSendHelp, QAccessible::StaticText, ""},
        {"Remove others' noise", QAccessible::CheckBox, ""},
        {"Output", QAccessible::ComboBox, rig.app->recv().systemDefaultRowLabel()},
        {"Refresh device list (Receive)", QAccessible::Button, "Refresh device list"},
        {*rig.app->recv().latencyText(), QAccessible::StaticText, ""},
        {"Wexlo Speaker: playback IO stopped", QAccessible::StaticText, ""},
        {"Reconnect Wexlo Devices", QAccessible::Button, ""},
        {kRecvHelp, QAccessible::StaticText, ""},
        {"Diagnostics", QAccessible::Button, "collapsed"},
    };
    for (const auto& want : expected) {
        const AccessibleNode* node = findNode(nodes, want.name);
        ASSERT_NE(node, nullptr) << "missing: " << want.name;
        EXPECT_EQ(node->role, want.role) << want.name;
        EXPECT_EQ(node->description, want.description) << want.name;
    }
    EXPECT_TRUE(findNode(nodes, "Remove my noise")->state.checked);
    // A picker's shown value is read under its name, not in its place.
    EXPECT_EQ(findNode(nodes, rig.app->send().systemDefaultRowLabel())->role, QAccessible::StaticText);
    for (const char* hidden : {"Retry", "Resume Auto-Recovery", "Reconnecting…", "Install Driver", "Send", "Receive"}) {
        EXPECT_EQ(findNode(nodes, hidden), nullptr) << "hidden but in the tree: " << hidden;
    }

    rig.click("diagnosticsHeader");
    nodes = accessibleTree(rig.window.get());
    EXPECT_EQ(findNode(nodes, "Diagnostics")->description, "expanded");
    EXPECT_TRUE(findNode(nodes, "Diagnostics")->state.checked);
    EXPECT_NE(findNode(nodes, "Send"), nullptr) << "the counters' titles show now";
    EXPECT_NE(findNode(nodes, "frames 0  underruns 0  overruns 0"), nullptr);
}

// The contrast of what is drawn in `area` of `image`: its most common colour is the background,
// the pixel farthest from it the ink.
double inkContrast(const QImage& image, QRect area) {
    area = area.intersected(image.rect());
    std::map<QRgb, int> counts;
    for (int y = area.top(); y <= area.bottom(); ++y) {
        for (int x = area.left(); x <= area.right(); ++x) ++counts[image.pixel(x, y) | 0xff000000u];
    }
    if (counts.empty()) return 0;
    const QRgb background =
        std::max_element(counts.begin(), counts.end(), [](auto& a, auto& b) { return a.second < b.second; })->first;
    double best = 1;
    for (const auto& [colour, n] : counts) best = std::max(best, contrast(colour, background));
    return best;
}

struct Measured {
    std::string what;
    double ratio;
    double needed;
};

// Every visible, enabled text of the popup (its glyphs' box) and every icon, measured on screen.
void measure(QQuickItem* item, const QImage& image, std::vector<Measured>& out) {
    if (!item->isVisible() || item->opacity() == 0) return;
    if (!item->isEnabled()) return;  // disabled controls need no contrast
    QRectF box;
    std::string what;
    double needed = 0;
    if (item->inherits("QQuickText") && !item->property("text").toString().isEmpty()) {
        const double left = item->property("leftPadding").toDouble();
        const double top = item->property("topPadding").toDouble();
        const double width = std::min(item->property("contentWidth").toDouble(),
                                      item->width() - left - item->property("rightPadding").toDouble());
        const double height = item->property("contentHeight").toDouble();
        const double free = item->height() - top - item->property("bottomPadding").toDouble() - height;
        // The glyphs sit where the text's alignment puts them within its width.
        const double room = item->width() - left - item->property("rightPadding").toDouble() - width;
        const int alignment = item->property("horizontalAlignment").toInt();
        const double shift = alignment == Qt::AlignRight ? room : alignment == Qt::AlignHCenter ? room / 2 : 0.0;
        box = QRectF(left + std::max(0.0, shift), top + std::max(0.0, free / 2), width, height);
        what = "text \"" + item->property("text").toString().left(40).toStdString() + "\"";
        needed = 4.5;  // nothing in the popup is large text
    } else if (item->inherits("QQuickImage") && item->width() > 0) {
        box = QRectF(0, 0, item->width(), item->height());
        what = std::string("icon ") + item->metaObject()->className() + " in " +
               (item->parentItem() ? item->parentItem()->metaObject()->className() : "");
        for (QQuickItem* up = item->parentItem(); up != nullptr; up = up->parentItem()) {
            if (!up->objectName().isEmpty()) {
                what += " of " + up->objectName().toStdString();
                break;
            }
        }
        needed = 3.0;
    }
    if (needed > 0) {
        const QRect area = item->mapRectToScene(box).toAlignedRect();
        out.push_back({what, inkContrast(image, area), needed});
    }
    for (QQuickItem* child : item->childItems()) measure(child, image, out);
}

QPalette darkSystemPalette() {
    QPalette palette;
    const QColor window("#2d2d30"), text("#f0f0f0"), base("#1e1e1e"), button("#3c3c3f");
    palette.setColor(QPalette::Window, window);
    palette.setColor(QPalette::WindowText, text);
    palette.setColor(QPalette::Base, base);
    palette.setColor(QPalette::AlternateBase, window);
    palette.setColor(QPalette::Text, text);
    palette.setColor(QPalette::Button, button);
    palette.setColor(QPalette::ButtonText, text);
    palette.setColor(QPalette::Highlight, QColor("#3d7ad6"));
    palette.setColor(QPalette::HighlightedText, Qt::white);
    palette.setColor(QPalette::ToolTipBase, base);
    palette.setColor(QPalette::ToolTipText, text);
    return palette;
}

// The popup follows the system's light or dark palette in one explicit controls style whatever
// style the environment asks for; every text and icon keeps its contrast on screen.
TEST(PopoverView, EveryTextAndIconKeepsItsContrastInTheLightAndTheDarkPalette) {
    ::setenv("QT_QUICK_CONTROLS_STYLE", "Material", 1);
    ::setenv("QT_QUICK_CONTROLS_MATERIAL_THEME", "Dark", 1);
    const QPalette original = QGuiApplication::palette();
    for (const bool dark : {false, true}) {
        SCOPED_TRACE(dark ? "dark" : "light");
        QGuiApplication::setPalette(dark ? darkSystemPalette() : original);
        std::set<std::string> seen;
        // Two states that together show every kind of text, each within the offscreen screen's 600 px.
        const auto check = [&](PopoverRig& rig, const std::string& name) {
            rig.settle();
            rig.screenshot(name);
            const QImage image = rig.window->grabWindow().convertToFormat(QImage::Format_RGB32);
            ASSERT_GE(image.height(), rig.window->rootObject()->height()) << "the whole popup is on the image";
            const double backgroundLuminance = luminance(image.pixel(2, 2));
            if (dark) {
                EXPECT_LT(backgroundLuminance, 0.05);
            } else {
                EXPECT_GT(backgroundLuminance, 0.8);
            }
            std::vector<Measured> measured;
            measure(rig.window->contentItem(), image, measured);
            for (const auto& m : measured) {
                seen.insert(m.what);
                EXPECT_GE(m.ratio, m.needed) << m.what << " in " << name;
            }
        };
        // Each state is set up before the window opens: an offscreen window keeps its first size.
        {
            PopoverRig rig;
            rig.app->wakeRecovery()->setAutoRecovery(true);
            rig.app->wakeRecovery()->manualFix();
            for (int i = 0; i < 40 && !rig.app->wakeRecovery()->automaticRecoveryPaused(); ++i) rig.advance(0.5);
            rig.open();
            check(rig, dark ? "dark-recovery" : "light-recovery");
        }
        {
            PopoverRig rig;
            rig.sendRig.devices.clear();
            rig.sendRig.current()->onFailure(DeviceFailure::disappeared("desk-mic", "Desk Mic"));
            rig.sendRig.drain();
            rig.presentation->setPopoverVisible(true);
            rig.presentation->toggleExpanded();
            ASSERT_TRUE(rig.app->recv().stats().has_value());
            rig.open();
            check(rig, dark ? "dark" : "light");

            // The open list in its own window, on the same palette.
            auto* listWindow = rig.window->rootObject()->findChild<QQuickWindow*>("deviceListOutput");
            ASSERT_NE(listWindow, nullptr);
            rig.key(rig.item("pickerOutput"), Qt::Key_Down);
            ASSERT_TRUE(test::processEventsUntil([&] { return listWindow->isExposed(); }, std::chrono::seconds(5)));
            rig.settle();
            rig.screenshot(listWindow, dark ? "dark-device-list" : "light-device-list");
            const QImage image = listWindow->grabWindow().convertToFormat(QImage::Format_RGB32);
            const double listBackground = luminance(image.pixel(image.width() - 3, image.height() - 3));
            if (dark) {
                EXPECT_LT(listBackground, 0.05);
            } else {
                EXPECT_GT(listBackground, 0.8);
            }
            std::vector<Measured> measured;
            measure(listWindow->contentItem(), image, measured);
            EXPECT_GE(measured.size(), 2u) << "the rows are measured";
            for (const auto& m : measured) {
                seen.insert("list " + m.what);
                EXPECT_GE(m.ratio, m.needed) << m.what << " in the list";
            }
        }
        for (const std::string& named :
             {std::string("text \"Remove my noise\""), std::string("text \"Reconnect Wexlo Devices\""),
              std::string("text \"Could not reconnect. In the meeting app,\""), std::string("text \"Retry\""),
              std::string("text \"Diagnostics\""), std::string("text \"Receive\""),
              std::string("list text \"Headphones\"")}) {
            EXPECT_TRUE(seen.count(named)) << "not measured: " << named;
        }
        EXPECT_TRUE(std::any_of(seen.begin(), seen.end(),
                                [](const std::string& w) { return w.find("of refreshInput") != std::string::npos; }));
        EXPECT_TRUE(std::any_of(seen.begin(), seen.end(), [](const std::string& w) {
            return w.find("of diagnosticsHeader") != std::string::npos;
        }));
    }
    QGuiApplication::setPalette(original);
    ::unsetenv("QT_QUICK_CONTROLS_STYLE");
    ::unsetenv("QT_QUICK_CONTROLS_MATERIAL_THEME");
}

void collectTexts(QQuickItem* item, const QString& text, std::vector<QQuickItem*>& out) {
    if (!item->isVisible()) return;
    if (item->inherits("QQuickText") && item->property("text").toString() == text) out.push_back(item);
    for (QQuickItem* child : item->childItems()) collectTexts(child, text, out);
}

std::vector<QQuickItem*> allTexts(QQuickItem* root, const QString& text) {
    std::vector<QQuickItem*> out;
    collectTexts(root, text, out);
    return out;
}

int countTexts(QQuickItem* root, const QString& text) { return int(allTexts(root, text).size()); }

QQuickItem* findText(QQuickItem* item, const QString& text) {
    if (item->inherits("QQuickText") && item->property("text").toString() == text && item->isVisible()) return item;
    for (QQuickItem* child : item->childItems()) {
        if (QQuickItem* found = findText(child, text)) return found;
    }
    return nullptr;
}

// Long device names: the closed picker ends them in "…" within its box and offers the whole name
// as a tool tip; the open list is wider than the popup, so names of about 60 characters show whole.
TEST(PopoverView, LongDeviceNamesAreElidedWithTheWholeNameAtHand) {
    PopoverRig rig;
    const std::string longName = "USB Conference Room Microphone Array with Beamforming (Left Wall)";
    const std::string japanese = "会議室用USBマイクロフォン（天井設置型・エコーキャンセル付き）第二会議室";
    const std::string medium = "System Default (USB Conference Room Mic 2)";
    const std::string sixty = "USB Conference Room Microphone Array with Beamforming (Left)";
    const std::string hundred =
        "USB Conference Room Microphone Array with Beamforming and Echo Cancellation (Left Wall, Second Floor)";
    rig.sendRig.devices.push_back(testing::mic(7, "long", longName));
    rig.sendRig.devices.push_back(testing::mic(11, "hundred", hundred));
    rig.sendRig.devices.push_back(testing::mic(8, "japanese", japanese));
    rig.sendRig.devices.push_back(testing::mic(9, "medium", medium));
    rig.sendRig.devices.push_back(testing::mic(10, "sixty", sixty));
    rig.app->send().refreshDevices();
    rig.open();
    QQuickItem* picker = rig.item("pickerInput");
    QQuickItem* shown = rig.item("pickerTextInput");
    ASSERT_NE(shown, nullptr);
    for (const std::string& name : {longName, japanese}) {
        SCOPED_TRACE(name);
        rig.app->send().selectDevice(name == longName ? "long" : "japanese");
        rig.settle();
        EXPECT_EQ(picker->property("displayText").toString().toStdString(), name);
        EXPECT_TRUE(shown->property("truncated").toBool());
        EXPECT_EQ(shown->property("elide").toInt(), int(Qt::ElideRight));
        const double room =
            shown->width() - shown->property("leftPadding").toDouble() - shown->property("rightPadding").toDouble();
        EXPECT_LE(shown->property("contentWidth").toDouble(), room) << "nothing drawn past the box";

        // Hovering shows the whole name in a tool tip, a second text of it on screen.
        const auto copiesShown = [&] { return countTexts(rig.window->contentItem(), QString::fromStdString(name)); };
        EXPECT_EQ(copiesShown(), 1);
        QTest::mouseMove(rig.window.get(),
                         picker->mapToScene(QPointF(picker->width() / 2, picker->height() / 2)).toPoint());
        EXPECT_TRUE(test::processEventsUntil([&] { return copiesShown() == 2; }, std::chrono::seconds(5)));
        QTest::mouseMove(rig.window.get(), QPoint(2, 2));
        test::processEventsUntil([&] { return copiesShown() == 1; }, std::chrono::seconds(5));
    }

    // The open list is a window of its own below the picker, within the screen, wide enough for
    // a 60-character name; longer ones end in "…" there too, with the tool tip.
    QObject* list = picker->property("popup").value<QObject*>();
    auto* listWindow = rig.window->rootObject()->findChild<QQuickWindow*>("deviceListInput");
    ASSERT_NE(listWindow, nullptr);
    rig.key(picker, Qt::Key_Down);
    ASSERT_TRUE(list->property("visible").toBool());
    ASSERT_TRUE(test::processEventsUntil([&] { return listWindow->isExposed(); }, std::chrono::seconds(5)));
    rig.settle();
    rig.screenshot("long-names");
    rig.screenshot(listWindow, "device-list");
    const QRect screen = listWindow->screen()->availableGeometry();
    const QRect where = listWindow->geometry();
    EXPECT_TRUE(screen.contains(where)) << where.x() << "," << where.y() << " " << where.width() << "x"
                                        << where.height();
    EXPECT_GT(where.width(), rig.window->width()) << "wider than the popup";
    const QPointF pickerBottom = picker->mapToGlobal(QPointF(0, picker->height()));
    EXPECT_NEAR(where.top(), pickerBottom.y(), 1) << "just below the picker";
    QQuickItem* sixtyRow = findText(listWindow->contentItem(), QString::fromStdString(sixty));
    ASSERT_NE(sixtyRow, nullptr);
    EXPECT_FALSE(sixtyRow->property("truncated").toBool()) << "a 60-character name shows whole in the list";
    EXPECT_FALSE(findText(listWindow->contentItem(), QString::fromStdString(medium))->property("truncated").toBool());
    EXPECT_FALSE(findText(listWindow->contentItem(), QString::fromStdString(longName))->property("truncated").toBool());
    QQuickItem* longRow = findText(listWindow->contentItem(), QString::fromStdString(hundred));
    ASSERT_NE(longRow, nullptr);
    EXPECT_TRUE(longRow->property("truncated").toBool());
    EXPECT_LE(longRow->property("contentWidth").toDouble(), longRow->width());
    QTest::mouseMove(listWindow, longRow->mapToScene(QPointF(longRow->width() / 2, longRow->height() / 2)).toPoint());
    EXPECT_TRUE(test::processEventsUntil(
        [&] { return countTexts(listWindow->contentItem(), QString::fromStdString(hundred)) == 2; },
        std::chrono::seconds(5)))
        << "the tool tip with the whole name";
    rig.screenshot(listWindow, "device-list-tooltip");
}

// Where the list goes beside its picker on a screen whose available area starts below a 30 px bar.
TEST(PopoverView, TheListGoesBelowThePickerOrAboveItAndStaysOnTheScreen) {
    const QRect available(0, 30, 1280, 770);
    struct Case {
        const char* what;
        QRect picker;
        QSize size;
        QRect expected;
    };
    const std::vector<Case> cases = {
        {"below, left edges aligned", {900, 100, 250, 24}, {300, 200}, {900, 124, 300, 200}},
        {"shifted left to end at the screen's edge", {970, 100, 250, 24}, {434, 200}, {846, 124, 434, 200}},
        {"at the screen's left edge", {-20, 100, 250, 24}, {434, 200}, {0, 124, 434, 200}},
        {"above when the screen ends below", {900, 700, 250, 24}, {300, 200}, {900, 500, 300, 200}},
        {"taller than either side: the larger, shortened", {900, 300, 250, 24}, {300, 900}, {900, 324, 300, 476}},
        {"taller than either side, more room above", {900, 600, 250, 24}, {300, 900}, {900, 30, 300, 570}},
        {"wider than the screen", {900, 100, 250, 24}, {2000, 200}, {0, 124, 1280, 200}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(DeviceListWindow::placement(c.picker, c.size, available), c.expected) << c.what;
    }
}

// The list in its own window keeps the picker's keyboard, mouse and screen-reader behaviour: the
// picker keeps the focus and moves the highlight, a row chosen by key or click is the device,
// Escape or a press outside close the list alone without choosing.
TEST(PopoverView, TheOpenListInItsOwnWindowChoosesByKeyAndMouseAndClosesAlone) {
    PopoverRig rig;
    const std::string sixty = "USB Conference Room Microphone Array with Beamforming (Left)";
    for (int i = 0; i < 30; ++i) {
        rig.sendRig.devices.push_back(
            testing::mic(10 + i, "mic-" + std::to_string(i), i == 5 ? sixty : "Microphone " + std::to_string(i)));
    }
    rig.app->send().refreshDevices();
    rig.open();
    int closeRequests = 0;
    QObject::connect(rig.window.get(), &PopoverWindow::closeRequested, [&] { ++closeRequests; });
    QQuickItem* picker = rig.item("pickerInput");
    QObject* list = picker->property("popup").value<QObject*>();
    auto* listWindow = rig.window->rootObject()->findChild<QQuickWindow*>("deviceListInput");
    ASSERT_NE(listWindow, nullptr);
    const auto highlighted = [&] { return picker->property("highlightedIndex").toInt(); };
    const auto selected = [&] { return rig.app->send().pickerSelection(); };
    const auto before = selected();
    const int rows = picker->property("count").toInt();
    ASSERT_EQ(rows, 32);  // the system default, Desk Mic and thirty more

    // The application's windows as a screen reader lists them: the list's only while it is open.
    const auto windowsListed = [] {
        std::vector<std::string> names;
        QAccessibleInterface* app = QAccessible::queryAccessibleInterface(qApp);
        for (int i = 0; app != nullptr && i < app->childCount(); ++i) {
            names.push_back(app->child(i)->text(QAccessible::Name).toStdString());
        }
        return names;
    };
    EXPECT_EQ(windowsListed(), std::vector<std::string>{"Wexlo"});

    // Keys go to the picker, which keeps the focus; the list's window never takes it.
    rig.key(picker, Qt::Key_Down);
    EXPECT_EQ(windowsListed(), (std::vector<std::string>{"Wexlo", "Input"}));
    ASSERT_TRUE(listWindow->isVisible());
    EXPECT_EQ(QGuiApplication::focusWindow(), rig.window.get());
    EXPECT_TRUE(picker->hasActiveFocus());
    EXPECT_TRUE(listWindow->flags() & Qt::WindowDoesNotAcceptFocus);
    EXPECT_EQ(listWindow->transientParent(), rig.window.get());
    struct Step {
        Qt::Key key;
        int expected;
    };
    for (const Step& step : {Step{Qt::Key_End, rows - 1}, Step{Qt::Key_Home, 0}, Step{Qt::Key_Down, 1},
                             Step{Qt::Key_PageDown, -1}, Step{Qt::Key_PageUp, 1}, Step{Qt::Key_Up, 0}}) {
        const int from = highlighted();
        QTest::keyClick(rig.window.get(), step.key);
        rig.settle();
        if (step.expected >= 0) {
            EXPECT_EQ(highlighted(), step.expected) << step.key;
        } else {
            EXPECT_GT(highlighted(), from + 1) << "PageDown moves by more than a row";
            EXPECT_LT(highlighted(), rows - 1) << "by a page, not to the end";
        }
        EXPECT_TRUE(listWindow->isVisible()) << step.key;
    }
    EXPECT_EQ(selected(), before) << "moving the highlight chooses nothing";

    // The rows are exposed to a screen reader in the list's window.
    QAccessibleInterface* tree = QAccessible::queryAccessibleInterface(listWindow);
    ASSERT_NE(tree, nullptr);
    EXPECT_EQ(tree->text(QAccessible::Name).toStdString(), "Input");
    std::vector<AccessibleNode> nodes = accessibleTree(listWindow);
    const AccessibleNode* row = findNode(nodes, sixty);
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(row->role, QAccessible::MenuItem);
    EXPECT_NE(findNode(nodes, "Desk Mic"), nullptr);

    // Escape closes the list, not the popup; nothing chosen.
    QTest::keyClick(rig.window.get(), Qt::Key_Escape);
    rig.settle();
    EXPECT_FALSE(list->property("visible").toBool());
    EXPECT_FALSE(listWindow->isVisible());
    EXPECT_EQ(closeRequests, 0);
    EXPECT_TRUE(rig.window->isVisible());
    EXPECT_EQ(selected(), before);

    // Return chooses the highlighted row (Home, then six down: the 60-character name).
    rig.key(picker, Qt::Key_Down);
    QTest::keyClick(rig.window.get(), Qt::Key_Home);
    for (int i = 0; i < 7; ++i) QTest::keyClick(rig.window.get(), Qt::Key_Down);
    QTest::keyClick(rig.window.get(), Qt::Key_Return);
    rig.settle();
    EXPECT_FALSE(listWindow->isVisible());
    EXPECT_EQ(selected(), DevicePickerSelection::device("mic-5"));
    EXPECT_EQ(rig.item("pickerTextInput")->property("text").toString().toStdString(), sixty);

    // A click on a row chooses it.
    rig.click("pickerInput");
    ASSERT_TRUE(test::processEventsUntil([&] { return listWindow->isExposed(); }, std::chrono::seconds(5)));
    rig.settle();
    // The first of the other rows in view (the list scrolls to keep the current one shown).
    std::string chosen;
    QPoint at;
    for (int i = 0; i < 30 && chosen.empty(); ++i) {
        QQuickItem* text =
            findText(listWindow->contentItem(), QString::fromStdString("Microphone " + std::to_string(i)));
        if (text == nullptr) continue;
        const QPoint centre = text->mapToScene(QPointF(text->width() / 2, text->height() / 2)).toPoint();
        if (centre.y() > 4 && centre.y() < listWindow->height() - 4) {
            chosen = "mic-" + std::to_string(i);
            at = centre;
        }
    }
    ASSERT_FALSE(chosen.empty());
    QTest::mouseClick(listWindow, Qt::LeftButton, {}, at);
    rig.settle();
    EXPECT_FALSE(listWindow->isVisible());
    EXPECT_EQ(selected(), DevicePickerSelection::device(chosen));

    // A press outside the list (it holds the pointer) closes it without choosing; so does a
    // click elsewhere in the popup.
    rig.click("pickerInput");
    ASSERT_TRUE(listWindow->isVisible());
    QTest::mouseClick(listWindow, Qt::LeftButton, {}, QPoint(-20, listWindow->height() / 2));
    rig.settle();
    EXPECT_FALSE(listWindow->isVisible());
    EXPECT_EQ(selected(), DevicePickerSelection::device(chosen));
    rig.click("pickerInput");
    ASSERT_TRUE(listWindow->isVisible());
    QTest::mouseClick(rig.window.get(), Qt::LeftButton, {},
                      QPoint(rig.window->width() - 10, rig.window->height() - 10));
    rig.settle();
    EXPECT_FALSE(listWindow->isVisible());
    EXPECT_EQ(selected(), DevicePickerSelection::device(chosen));
    EXPECT_TRUE(rig.window->isVisible());

    // Closing the popup takes an open list with it.
    rig.click("pickerInput");
    ASSERT_TRUE(listWindow->isVisible());
    rig.window->hide();
    rig.settle();
    EXPECT_FALSE(listWindow->isVisible());
}

// On Wayland the list stays inside the popup and spans it, with the same keys.
TEST(PopoverView, OnWaylandTheListStaysInThePopupAndSpansIt) {
    PopoverRig rig;
    const std::string medium = "System Default (USB Conference Room Mic 2)";
    rig.sendRig.devices.push_back(testing::mic(9, "medium", medium));
    rig.app->send().refreshDevices();
    rig.open();
    rig.setListsInOwnWindows(false);
    QQuickItem* picker = rig.item("pickerInput");
    QObject* list = picker->property("popup").value<QObject*>();
    auto* listWindow = rig.window->rootObject()->findChild<QQuickWindow*>("deviceListInput");
    ASSERT_NE(listWindow, nullptr);
    rig.key(picker, Qt::Key_Down);
    ASSERT_TRUE(list->property("visible").toBool());
    EXPECT_FALSE(listWindow->isVisible());
    rig.screenshot("in-window-list");
    EXPECT_EQ(list->property("width").toDouble(), rig.window->width() - 12);
    const QPointF listOrigin = picker->mapToScene(QPointF(list->property("x").toDouble(), 0));
    EXPECT_GE(listOrigin.x(), 0);
    EXPECT_LE(listOrigin.x() + list->property("width").toDouble(), rig.window->width());
    QQuickItem* mediumRow = findText(rig.window->contentItem(), QString::fromStdString(medium));
    ASSERT_NE(mediumRow, nullptr);
    EXPECT_FALSE(mediumRow->property("truncated").toBool()) << "a 42-character name shows whole in the list";

    QTest::keyClick(rig.window.get(), Qt::Key_Escape);
    rig.settle();
    EXPECT_FALSE(list->property("visible").toBool());
    EXPECT_TRUE(rig.window->isVisible());
    rig.key(picker, Qt::Key_Down);
    QTest::keyClick(rig.window.get(), Qt::Key_End);
    QTest::keyClick(rig.window.get(), Qt::Key_Return);
    rig.settle();
    EXPECT_FALSE(list->property("visible").toBool());
    EXPECT_EQ(rig.app->send().pickerSelection(), DevicePickerSelection::device("medium"));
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
    // The bars show whole segments; the numbers beside them whole decibels.
    const auto segment = [](double db) { return RouteLevelReader::barStepDb * std::round(db / RouteLevelReader::barStepDb); };
    EXPECT_DOUBLE_EQ(send->beforeDb(), segment(-40.0));
    EXPECT_DOUBLE_EQ(send->afterDb(), segment(-54.0));
    EXPECT_DOUBLE_EQ(send->beforePeakDb(), segment(-34.0));
    EXPECT_DOUBLE_EQ(send->beforeReadoutDb(), -40.0);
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

TEST(PopoverView, TheBarsRiseAtOnceFallBackSlowlyAndTheirNumbersFollowEveryFewReadings) {
    PopoverRig rig;
    rig.open();
    auto* send = rig.window->rootObject()->findChild<RouteLevelReader*>("sendLevels");
    ASSERT_NE(send, nullptr);
    ASSERT_TRUE(send->active());
    int barMoves = 0;
    int numberMoves = 0;
    QObject::connect(send, &RouteLevelReader::beforeDbChanged, [&] { ++barMoves; });
    QObject::connect(send, &RouteLevelReader::beforeReadoutDbChanged, [&] { ++numberMoves; });
    // Polls where a number changed while no bar moved: a frame drawn for the text alone.
    int numberAlone = 0;
    const auto reading = [&](double beforeDb, double afterDb) {
        const auto level = [](double db) {
            const auto linear = float(std::pow(10.0, db / 20.0));
            return FrameLevel{linear, linear};
        };
        for (int f = 0; f < 7; ++f) rig.sendRig.current()->levels->record(level(beforeDb), level(afterDb), true);
        const int bars = barMoves, numbers = numberMoves;
        send->poll();
        numberAlone += numberMoves != numbers && barMoves == bars;
    };

    // Louder by two segments with every reading: the bar follows each one at once, its number
    // every fifth.
    constexpr int readings = 2 * RouteLevelReader::readoutEveryPolls;
    constexpr double rise = 2 * RouteLevelReader::barStepDb;
    for (int i = 0; i < readings; ++i) reading(-60.0 + rise * i, -60.0);
    const double top = -60.0 + rise * (readings - 1);
    EXPECT_EQ(send->beforeDb(), top);
    EXPECT_EQ(barMoves, readings);
    EXPECT_EQ(numberMoves, 2);
    const double number = send->beforeReadoutDb();
    const double steps = (number + 60.0) / rise;
    EXPECT_TRUE(steps == std::round(steps) && steps >= RouteLevelReader::readoutEveryPolls - 1) << number;
    expectShown(rig.visibleTexts(), {std::to_string(int(number)) + " dB"}, {});

    // Then quiet: the bar falls back over a few readings, not at once, and settles within the
    // step it moves by; After, at the same level all along, stays put.
    for (int i = 0; i < 5; ++i) reading(-50.0, -60.0);
    EXPECT_GT(send->beforeDb(), -40.0);
    EXPECT_LT(send->beforeDb(), top);
    for (int i = 0; i < 60; ++i) reading(-50.0, -60.0);
    EXPECT_NEAR(send->beforeDb(), -50.0, RouteLevelReader::barStepDb);
    EXPECT_EQ(std::fmod(send->beforeDb(), RouteLevelReader::barStepDb), 0.0) << "a whole segment";
    EXPECT_EQ(send->afterDb(), -60.0);

    // A level rising a decibel per reading moves the bar by whole segments, every few readings,
    // never more than a segment behind; its number follows on readings that move the bar anyway.
    barMoves = 0;
    numberAlone = 0;
    for (int i = 1; i <= 40; ++i) {
        reading(-50.0 + i, -60.0);
        EXPECT_LE(-50.0 + i - send->beforeDb(), RouteLevelReader::barStepDb) << i;
    }
    EXPECT_LE(barMoves, int(40 / RouteLevelReader::barStepDb) + 1);
    EXPECT_LE(numberAlone, 1) << "only the first may be one that was due a second after the last";
    EXPECT_LE(send->beforeReadoutDb(), -10.0);
    EXPECT_GT(send->beforeReadoutDb(), -10.0 - RouteLevelReader::readoutEveryPolls - 2);

    // A change within the bar's segment still reaches the number, within about a second.
    for (int i = 0; i < 30; ++i) reading(-30.0, -60.0);
    const double quieter = send->beforeDb() - 1.4;
    barMoves = 0;
    numberMoves = 0;
    for (int i = 0; i < RouteLevelReader::readoutLatestPolls + 1; ++i) reading(quieter, -60.0);
    EXPECT_EQ(barMoves, 0);
    EXPECT_EQ(numberMoves, 1);
    EXPECT_EQ(send->beforeReadoutDb(), std::round(quieter));
}

// Every 480-sample frame of a fixture clip, measured as the frame path measures it.
std::vector<FrameLevel> clipLevels(const std::string& name) {
    SoundFile file = SoundFile::openForReading(std::string(WEXLO_SOURCE_ROOT) + "/Tests/fixtures/audio/" + name);
    std::vector<float> samples(static_cast<size_t>(file.frames() * file.channels()));
    file.readFrames(samples.data(), file.frames());
    std::vector<FrameLevel> levels;
    for (size_t at = 0; at + 480 <= samples.size(); at += 480) levels.push_back(FrameLevel::measure(&samples[at], 480));
    return levels;
}

TEST(PopoverView, SpeechRedrawsTheMetersOnFewerThanTwoReadingsInFive) {
    // Every reading that changes a shown value draws a frame, and frames are what an open popup
    // costs. Before: the noisy demo clip; after: its clean speech, as a perfect engine would give.
    PopoverRig rig;
    rig.open();
    auto* send = rig.window->rootObject()->findChild<RouteLevelReader*>("sendLevels");
    ASSERT_NE(send, nullptr);
    const std::vector<FrameLevel> before = clipLevels("demo_noisy.wav");
    const std::vector<FrameLevel> after = clipLevels("demo_clean.wav");
    ASSERT_EQ(before.size(), after.size());
    bool changed = false;
    for (auto signal : {&RouteLevelReader::beforeDbChanged, &RouteLevelReader::afterDbChanged,
                        &RouteLevelReader::beforePeakDbChanged, &RouteLevelReader::afterPeakDbChanged,
                        &RouteLevelReader::beforeReadoutDbChanged, &RouteLevelReader::afterReadoutDbChanged,
                        &RouteLevelReader::noiseRemovedChanged}) {
        QObject::connect(send, signal, [&] { changed = true; });
    }
    // 66 ms of 10 ms frames per reading, as the timer takes them.
    int readings = 0, redraws = 0;
    double due = 0;
    for (int loop = 0; loop < 3; ++loop) {
        for (size_t f = 0; f < before.size();) {
            for (due += RouteLevelReader::pollIntervalMs / 10.0; due >= 1 && f < before.size(); --due, ++f)
                rig.sendRig.current()->levels->record(before[f], after[f], true);
            changed = false;
            send->poll();
            ++readings;
            redraws += changed;
        }
    }
    std::printf("%d of %d readings redraw the meters\n", redraws, readings);
    EXPECT_LT(redraws * 5, readings * 2);
    EXPECT_TRUE(send->noiseRemovedKnown());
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

    // The microphone is back but nothing told the route: only "Retry" brings it up now.
    rig.sendRig.devices = {testing::mic(1, "desk-mic", "Desk Mic")};
    rig.click("sendRetry");
    EXPECT_TRUE(rig.app->send().isRunning());
    EXPECT_FALSE(rig.item("sendRetry")->isVisible());
}

TEST(PopoverView, TheReceiveRouteRetriesFromItsOwnButton) {
    PopoverRig rig;
    rig.open();
    rig.recvRig.devices.clear();
    rig.recvRig.current()->onFailure(DeviceFailure::disappeared("phones", "Headphones"));
    rig.recvRig.drain();
    ASSERT_FALSE(rig.app->recv().isRunning());
    rig.recvRig.devices = {testing::speaker(2, "phones", "Headphones")};
    rig.click("recvRetry");
    EXPECT_TRUE(rig.app->recv().isRunning());
    EXPECT_TRUE(rig.app->send().isRunning());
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

    rig.click("driverInstall");
    EXPECT_TRUE(rig.app->driver().busy());
    EXPECT_FALSE(rig.item("driverInstall")->isEnabled()) << "no second operation while one runs";
    rig.finishDriverOperation();
    rig.click("driverUninstall");
    EXPECT_TRUE(rig.app->driver().busy());
    rig.finishDriverOperation();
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

// A window manager may tile or stretch a resizable window and a floated one may cut it off: the
// window's limits are its content's size, also after the content grows.
TEST(PopoverView, TheWindowIsFixedAtItsContentsSizeAsTheContentGrows) {
    PopoverRig rig;
    rig.open();
    rig.settle();
    const QSize collapsed = rig.window->size();
    EXPECT_EQ(collapsed.width(), 360);
    EXPECT_EQ(rig.window->minimumSize(), collapsed);
    EXPECT_EQ(rig.window->maximumSize(), collapsed);
    EXPECT_EQ(collapsed.height(), qCeil(rig.window->rootObject()->height()));

    rig.click("diagnosticsHeader");
    ASSERT_TRUE(
        test::processEventsUntil([&] { return rig.window->height() > collapsed.height(); }, std::chrono::seconds(5)));
    EXPECT_EQ(rig.window->minimumSize(), rig.window->size());
    EXPECT_EQ(rig.window->maximumSize(), rig.window->size());
    EXPECT_EQ(rig.window->height(), qCeil(rig.window->rootObject()->height()));
}

TEST(PopoverView, PausedWakeRecoveryOffersResumeAndReconnect) {
    PopoverRig rig;
    WakeRecoveryController& recovery = *rig.app->wakeRecovery();
    recovery.setAutoRecovery(true);
    rig.open();
    rig.click("reconnect");
    EXPECT_EQ(recovery.status(), WakeRecoveryStatus::fixing);
    EXPECT_TRUE(rig.visibleTexts().count("Reconnecting…"));
    EXPECT_FALSE(rig.item("reconnect")->isEnabled());
    rig.advance(1.0);
    EXPECT_EQ(std::count(rig.events.begin(), rig.events.end(), "blink hide"), 1);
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

    // With the speaker known to be stopped, resuming re-arms the watch and the button goes away.
    rig.speakerRunning = false;
    rig.click("resumeAutoRecovery");
    EXPECT_FALSE(recovery.automaticRecoveryPaused());
    EXPECT_TRUE(recovery.stoppedWatchArmed());
    EXPECT_FALSE(rig.item("resumeAutoRecovery")->isVisible());
}

}  // namespace
}  // namespace wexlo
