// The real wexlo-bar on a Wayland desktop: headless sway with waybar's tray, the status item
// driven through its D-Bus methods as the bar drives it, sway's tree and grim for what is on
// screen. Runs inside scripts/wayland-desktop-session (ctest starts it so).
#include <gtest/gtest.h>

#include <cstdio>
#include <spawn.h>
#include <regex>

#include <QColor>
#include <QImage>
#include <QPoint>
#include <QRect>

#include "../Support/Contrast.h"
#include "WexloBarProcess.h"

namespace {

// Standard output of a shell command, in this desktop's environment.
std::string run(const std::string& command) {
    std::string out;
    if (FILE* pipe = ::popen((command + " 2>&1").c_str(), "r")) {
        char buffer[4096];
        while (size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
        ::pclose(pipe);
    }
    return out;
}

using wexlo::testing::contrast;

// One top-level child of a dbusmenu layout as gdbus prints it.
struct LayoutItem {
    int id;
    std::string label;
    bool separator;
};

std::vector<LayoutItem> children(const std::string& layout) {
    // (uint32 R, (0, {...}, [<(1, {'label': <'…'>, …}, [])>, <(2, {'type': <'separator'>}, [])>, …]))
    std::vector<LayoutItem> items;
    static const std::regex child(R"(<\((\d+), \{([^}]*)\})");
    static const std::regex label(R"('label': <'([^']*)'>)");
    for (auto it = std::sregex_iterator(layout.begin(), layout.end(), child); it != std::sregex_iterator(); ++it) {
        const std::string properties = (*it)[2];
        std::smatch text;
        LayoutItem item{std::stoi((*it)[1]), "", properties.find("'separator'") != std::string::npos};
        if (std::regex_search(properties, text, label)) item.label = text[1];
        items.push_back(item);
    }
    return items;
}

// The smallest rectangle within `area` holding every pixel that is not `background`.
QRect boundsOfNot(const QImage& image, QColor background, const QRect& area) {
    QRect bounds;
    for (int y = area.top(); y <= area.bottom(); ++y) {
        for (int x = area.left(); x <= area.right(); ++x) {
            if (image.pixelColor(x, y) != background) bounds |= QRect(x, y, 1, 1);
        }
    }
    return bounds;
}

// A helper program of the test's own, ended by its pid.
class Helper {
public:
    explicit Helper(std::vector<std::string> argv) {
        std::vector<char*> args;
        for (auto& a : argv) args.push_back(a.data());
        args.push_back(nullptr);
        if (::posix_spawnp(&pid_, args[0], nullptr, nullptr, args.data(), environ) != 0) pid_ = -1;
    }
    ~Helper() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
    }
    bool running() const { return pid_ > 0 && ::waitpid(pid_, nullptr, WNOHANG) == 0; }

private:
    pid_t pid_ = -1;
};

class WexloBarWayland : public WexloBarProcess {
protected:
    // The session's output and bar (scripts/wayland-desktop-session).
    static constexpr int kWidth = 1280;
    static constexpr int kHeight = 800;
    static constexpr int kBarHeight = 30;

    virtual const char* barPosition() const { return "top"; }
    bool barAtTop() const { return std::string(barPosition()) == "top"; }
    int barTop() const { return barAtTop() ? 0 : kHeight - kBarHeight; }
    // The screen without the bar.
    QRect desktopArea() const {
        return barAtTop() ? QRect(0, kBarHeight, kWidth, kHeight - kBarHeight)
                          : QRect(0, 0, kWidth, kHeight - kBarHeight);
    }

    void SetUp() override {
        WexloBarProcess::SetUp();
        const char* display = std::getenv("WAYLAND_DISPLAY");
        const char* sway = std::getenv("SWAYSOCK");
        ASSERT_TRUE(display != nullptr && sway != nullptr && std::getenv("DBUS_SESSION_BUS_ADDRESS") != nullptr)
            << "run inside scripts/wayland-desktop-session (sway, waybar and grim from scripts/bootstrap)";
        const char* bar = std::getenv("WEXLO_DESKTOP_BAR");
        ASSERT_EQ(std::string(bar ? bar : "top"), barPosition()) << "run in a session with the bar there (--bar)";
        display_ = display;
    }

    // The program on this desktop, registered with the bar.
    void startOnDesktop() {
        installTestModel();
        const fs::path scene = writeScene();
        offscreen_ = false;
        start({"QT_QPA_PLATFORM=wayland", "WAYLAND_DISPLAY=" + display_,
               std::string("DBUS_SESSION_BUS_ADDRESS=") + std::getenv("DBUS_SESSION_BUS_ADDRESS"),
               std::string("XDG_DATA_DIRS=") + (std::getenv("XDG_DATA_DIRS") ? std::getenv("XDG_DATA_DIRS") : ""),
               "WEXLO_AUDIO_BACKEND=simulated", "WEXLO_SIMULATED_SCENE=" + scene.string(),
               "WEXLO_MEASUREMENT_DIR=" + measurementDir().string(), "WEXLO_DEBUG_RIGHTCLICK=1",
               "WEXLO_SIMULATED_PLUGIN_DIR=" + (root_ / "HAL").string()});
        ASSERT_TRUE(eventually([&] { return fs::exists(measurementDir() / "snapshot.json"); })) << readText(log());
        ASSERT_TRUE(eventually([&] { return !(item_ = registeredItem()).empty(); }))
            << run("busctl --user get-property org.kde.StatusNotifierWatcher /StatusNotifierWatcher "
                   "org.kde.StatusNotifierWatcher RegisteredStatusNotifierItems")
            << readText(log());
    }

    // The middle of our icon in the bar's tray (the tray holds it alone), once the bar shows it.
    QPoint trayIcon() {
        QRect icon;
        eventually([&] {
            const std::string region = "1080," + std::to_string(barTop()) + " 200x" + std::to_string(kBarHeight);
            const QImage bar(QString::fromStdString(screenshot(std::string("tray-") + barPosition(), region).string()));
            if (bar.isNull()) return false;
            icon = boundsOfNot(bar, bar.pixelColor(bar.width() - 2, 2), bar.rect());
            return icon.width() >= 10 && icon.height() >= 10;
        });
        return icon.isEmpty() ? QPoint() : icon.center() + QPoint(1080, barTop());
    }
    // A click of a (virtual) mouse: the bar calls the item as it would for a user.
    void press(const QPoint& at, const char* button) {
        const std::string out = run(std::string(VIRTUAL_POINTER_CLICK_PATH) + " " + std::to_string(at.x()) + " " +
                                    std::to_string(at.y()) + " " + button);
        EXPECT_EQ(out, "") << out;
    }
    bool popoverVisible() { return requestSnapshot()["ui"]["popoverVisible"] == true; }
    // Where the popup is on screen (nothing when it is not).
    QRect popupOnScreen(const std::string& name) {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        const QImage screen(QString::fromStdString(screenshot(name).string()));
        if (screen.isNull()) return QRect();
        const QColor desktop = screen.pixelColor(kWidth / 2, barAtTop() ? kHeight - 2 : kBarHeight + 2);
        return boundsOfNot(screen, desktop, desktopArea());
    }

    // The bus name under which this process registered its item with the bar's watcher.
    std::string registeredItem() {
        const std::string items =
            run("busctl --user get-property org.kde.StatusNotifierWatcher /StatusNotifierWatcher "
                "org.kde.StatusNotifierWatcher RegisteredStatusNotifierItems");
        static const std::regex entry(R"re("([^"/]+)/StatusNotifierItem")re");
        for (auto it = std::sregex_iterator(items.begin(), items.end(), entry); it != std::sregex_iterator(); ++it) {
            const std::string name = (*it)[1];
            if (run("busctl --user status " + name).find("PID=" + std::to_string(pid_) + "\n") != std::string::npos) {
                return name;
            }
        }
        return "";
    }
    std::string item() const { return item_; }
    std::string call(const std::string& path, const std::string& method, const std::string& args) {
        return run("gdbus call --session --dest " + item() + " --object-path " + path + " --method " + method + " -- " +
                   args);
    }
    void click() { call("/StatusNotifierItem", "org.kde.StatusNotifierItem.Activate", "0 0"); }
    size_t count(const std::string& text) {
        const std::string lines = readText(log());
        size_t n = 0;
        for (size_t at = lines.find(text); at != std::string::npos; at = lines.find(text, at + 1)) ++n;
        return n;
    }
    // Whether sway holds a window titled "Wexlo" (one it could tile).
    bool popupIsAWindow() {
        const json tree = json::parse(run("swaymsg -r -t get_tree"), nullptr, false);
        std::function<bool(const json&)> holds = [&](const json& node) {
            if (node.contains("pid") && node.value("name", json()) == "Wexlo") return true;
            for (const char* key : {"nodes", "floating_nodes"}) {
                for (const auto& child : node.value(key, json::array())) {
                    if (holds(child)) return true;
                }
            }
            return false;
        };
        return tree.is_discarded() || holds(tree);
    }
    fs::path screenshot(const std::string& name, const std::string& region = "") {
        const fs::path dir = WEXLO_SCREENSHOT_DIR;
        const fs::path file = dir / ("wayland-" + name + ".png");
        run("grim " + (region.empty() ? "" : "-g '" + region + "' ") + file.string());
        return file;
    }

    std::string display_;
    std::string item_;
};

TEST_F(WexloBarWayland, MenuCompleteAtOnceThePopupBesideTheTrayTogglesAndTheIconReadsOnTheBar) {
    // Registered with the bar's watcher.
    startOnDesktop();
    EXPECT_EQ(readText(log()).find("no system tray"), std::string::npos) << readText(log());
    // By name, for hosts that recolour it; the bar finds it where the icons are installed.
    EXPECT_NE(call("/StatusNotifierItem", "org.freedesktop.DBus.Properties.Get", "org.kde.StatusNotifierItem IconName")
                  .find("jp.orvane7.wexlo-symbolic"),
              std::string::npos);

    // The first layout anyone reads is the whole menu, before the host ever asked AboutToShow.
    ASSERT_EQ(count("[rightclick] show: popUp begin"), 0u);
    const std::string layout = call("/MenuBar", "com.canonical.dbusmenu.GetLayout", "0 -1 '[]'");
    const std::vector<LayoutItem> items = children(layout);
    ASSERT_EQ(items.size(), 13u) << layout;
    EXPECT_EQ(items.front().label, "Version 1.0.0 (1)");
    EXPECT_EQ(items.at(2).label, "Virtual Devices (Driver): Installed");
    EXPECT_TRUE(items.at(1).separator);
    EXPECT_EQ(items.back().label, "Quit Wexlo");

    // A left click: the popup at its content's size in the output's top right corner, below the
    // bar, and no toplevel window the compositor could tile.
    click();
    ASSERT_TRUE(eventually([&] { return count("[rightclick] popover: shown") > 0; })) << readText(log());
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(popupIsAWindow()) << run("swaymsg -t get_tree");
    const QImage screen(QString::fromStdString(screenshot("popup").string()));
    ASSERT_FALSE(screen.isNull());
    const QColor desktop = screen.pixelColor(kWidth / 2, kHeight - 2);
    const QRect popup = boundsOfNot(screen, desktop, desktopArea());
    EXPECT_EQ(popup.width(), 360) << "at " << popup.x() << "," << popup.y();
    EXPECT_GE(popup.right(), kWidth - 1 - 40) << "beside the tray's corner";
    EXPECT_LE(popup.top(), kBarHeight + 40) << "beside the tray's corner";
    EXPECT_LT(popup.height(), kHeight - kBarHeight - 40) << "not stretched";
    EXPECT_EQ(requestSnapshot()["ui"]["popoverVisible"], true);

    // The second click closes it.
    click();
    ASSERT_TRUE(eventually([&] { return requestSnapshot()["ui"]["popoverVisible"] == false; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const QImage after(QString::fromStdString(screenshot("closed").string()));
    EXPECT_TRUE(boundsOfNot(after, desktop, desktopArea()).isEmpty()) << "the popup is gone from the screen";

    // The icon against the dark bar: its right end holds the tray alone.
    const fs::path bar = screenshot("bar", "1180,0 100x" + std::to_string(kBarHeight));
    QImage image(QString::fromStdString(bar.string()));
    ASSERT_FALSE(image.isNull()) << bar;
    const QColor background = image.pixelColor(image.width() - 2, 2);
    int readable = 0;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) readable += contrast(image.pixelColor(x, y), background) >= 3.0;
    }
    EXPECT_GE(readable, 25) << "the icon hardly stands out from the bar " << background.name().toStdString();

    // The host asks before drawing the menu and never says it closed; using the item again ends it.
    call("/MenuBar", "com.canonical.dbusmenu.AboutToShow", "0");
    EXPECT_EQ(requestSnapshot()["ui"]["managementMenuVisible"], true);
    click();
    ASSERT_TRUE(eventually([&] { return count("[rightclick] popover: shown") > 1; })) << readText(log());
    json current = requestSnapshot();
    EXPECT_EQ(current["ui"]["managementMenuVisible"], false);
    EXPECT_EQ(current["ui"]["popoverVisible"], true);

    // "Quit Wexlo" chosen in the host's menu.
    call("/MenuBar", "com.canonical.dbusmenu.Event", std::to_string(items.back().id) + " clicked '<0>' 0");
    EXPECT_EQ(waitForExit(std::chrono::seconds(10)), 0) << readText(log());
}

// Headless sway has no input devices: a virtual keyboard (wtype) gives the seat one, so the
// popup gets keyboard focus and can lose it.
TEST_F(WexloBarWayland, PopupHasTheKeyboardClosesOnEscapeAndWhenAnotherWindowTakesFocus) {
    startOnDesktop();
    Helper keyboard({"wtype", "-s", "120000", "-k", "F24"});
    ASSERT_TRUE(eventually([&] { return keyboard.running(); }, std::chrono::seconds(2)));
    const QPoint icon = trayIcon();
    ASSERT_FALSE(icon.isNull()) << "no icon in the tray";

    // A real click on the icon: the popup at the top right corner, and it keeps the keyboard.
    press(icon, "left");
    ASSERT_TRUE(eventually([&] { return count("[rightclick] popover: shown") == 1; })) << readText(log());
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const QRect popup = popupOnScreen("keyboard");
    EXPECT_EQ(popup.width(), 360);
    EXPECT_GE(popup.right(), kWidth - 1 - 40);
    EXPECT_LE(popup.top(), kBarHeight + 40);
    EXPECT_TRUE(popoverVisible()) << readText(log());

    // A key the popup does not use leaves it open; Escape closes it.
    run("wtype -k F23");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_TRUE(popoverVisible()) << "closed by a key it does not use, or by the keyboard going";
    run("wtype -k Escape");
    EXPECT_TRUE(eventually([&] { return !popoverVisible(); }, std::chrono::seconds(5))) << "Escape did not close it";
    EXPECT_TRUE(popupOnScreen("escape").isEmpty());

    // Open again; another window appears and takes the keyboard (as a click on it would): the
    // popup closes, and that window keeps the focus.
    press(icon, "left");
    ASSERT_TRUE(eventually([&] { return count("[rightclick] popover: shown") == 2; })) << readText(log());
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    ASSERT_TRUE(popoverVisible());
    Helper other({FOCUS_TAKER_PATH});
    EXPECT_TRUE(eventually([&] { return !popoverVisible(); }, std::chrono::seconds(10)))
        << "still open while another window has the keyboard\n"
        << run("swaymsg -t get_tree");
    EXPECT_TRUE(eventually([&] {
        const json tree = json::parse(run("swaymsg -r -t get_tree"), nullptr, false);
        std::function<bool(const json&)> focused = [&](const json& node) {
            if (node.value("app_id", json()) == "wexlo-focus-taker" && node.value("focused", false)) return true;
            for (const auto& child : node.value("nodes", json::array())) {
                if (focused(child)) return true;
            }
            return false;
        };
        return !tree.is_discarded() && focused(tree);
    })) << run("swaymsg -t get_tree");
    const QImage screen(QString::fromStdString(screenshot("focus-taken").string()));
    EXPECT_FALSE(screen.isNull());

    // A middle click (SecondaryActivate) toggles the popup as a left click does.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    press(icon, "middle");
    EXPECT_TRUE(eventually([&] { return count("[rightclick] popover: shown") == 3; })) << readText(log());
    EXPECT_EQ(count("[rightclick] popover: middle click"), 1u) << readText(log());
    EXPECT_TRUE(popoverVisible());
    press(icon, "middle");
    EXPECT_TRUE(eventually([&] { return !popoverVisible(); }, std::chrono::seconds(5)));
}

class WexloBarWaylandBottomBar : public WexloBarWayland {
protected:
    const char* barPosition() const override { return "bottom"; }
};

// Activate(x, y) says where the click was on hosts that know it (Plasma, GNOME's AppIndicator
// extension); the popup goes to the corner nearest it. waybar 0.9 passes the point within the
// icon instead, which says nothing: the popup keeps the top right corner there.
TEST_F(WexloBarWaylandBottomBar, PopupGoesToTheCornerNearestTheClick) {
    startOnDesktop();
    const QPoint icon = trayIcon();
    ASSERT_FALSE(icon.isNull()) << "no icon in the tray";
    press(icon, "left");
    ASSERT_TRUE(eventually([&] { return count("[rightclick] popover: shown") == 1; })) << readText(log());
    const QRect popup = popupOnScreen("bottom-bar-click");
    const std::string lines = readText(log());
    static const std::regex clickAt(R"(\[rightclick\] click at (-?\d+),(-?\d+)( \(not)?)");
    std::smatch host;
    ASSERT_TRUE(std::regex_search(lines, host, clickAt)) << lines;
    const bool hostKnowsThePoint = !host[3].matched;
    SCOPED_TRACE("the bar passed " + host[1].str() + "," + host[2].str());
    EXPECT_EQ(popup.width(), 360) << "at " << popup.x() << "," << popup.y();
    EXPECT_GE(popup.right(), kWidth - 1 - 40) << "beside the tray's corner";
    if (hostKnowsThePoint) {
        EXPECT_GE(popup.bottom(), kHeight - kBarHeight - 1 - 40) << "beside the tray's corner";
    } else {
        EXPECT_LE(popup.top(), 40) << "the default corner";
    }
    EXPECT_LT(popup.height(), kHeight - kBarHeight - 40) << "not stretched";
    press(icon, "left");
    ASSERT_TRUE(eventually([&] { return !popoverVisible(); }));

    // Points as hosts pass them.
    struct Case {
        const char* point;
        bool left, top;
        const char* name;
    };
    for (const Case& c : {Case{"1262 785", false, false, "bottom-right"}, Case{"12 790", true, false, "bottom-left"},
                          Case{"100 10", true, true, "top-left"}, Case{"0 0", false, true, "unknown-point"},
                          Case{"10 14", false, true, "within-the-icon"}}) {
        SCOPED_TRACE(c.point);
        const size_t shown = count("[rightclick] popover: shown");
        call("/StatusNotifierItem", "org.kde.StatusNotifierItem.Activate", c.point);
        ASSERT_TRUE(eventually([&] { return count("[rightclick] popover: shown") == shown + 1; })) << readText(log());
        const QRect at = popupOnScreen(c.name);
        EXPECT_EQ(at.width(), 360);
        if (c.left) {
            EXPECT_LE(at.left(), 40);
        } else {
            EXPECT_GE(at.right(), kWidth - 1 - 40);
        }
        if (c.top) {
            EXPECT_LE(at.top(), 40);
        } else {
            EXPECT_GE(at.bottom(), kHeight - kBarHeight - 1 - 40);
            EXPECT_LT(at.bottom(), kHeight - kBarHeight) << "over the bar";
        }
        click();
        ASSERT_TRUE(eventually([&] { return !popoverVisible(); }));
    }
}

}  // namespace
