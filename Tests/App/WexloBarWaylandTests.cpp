// The real wexlo-bar on a Wayland desktop: headless sway with waybar's tray, the status item
// driven through its D-Bus methods as the bar drives it, sway's tree and grim for what is on
// screen. Runs inside scripts/wayland-desktop-session (ctest starts it so).
#include <gtest/gtest.h>

#include <cstdio>
#include <regex>

#include <QColor>
#include <QImage>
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

// The smallest rectangle below the bar holding every pixel that is not `background`.
QRect boundsOfNot(const QImage& image, QColor background, int below) {
    QRect bounds;
    for (int y = below; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            if (image.pixelColor(x, y) != background) bounds |= QRect(x, y, 1, 1);
        }
    }
    return bounds;
}

class WexloBarWayland : public WexloBarProcess {
protected:
    // The session's output and bar (scripts/wayland-desktop-session).
    static constexpr int kWidth = 1280;
    static constexpr int kHeight = 800;
    static constexpr int kBarHeight = 30;

    void SetUp() override {
        WexloBarProcess::SetUp();
        const char* display = std::getenv("WAYLAND_DISPLAY");
        const char* sway = std::getenv("SWAYSOCK");
        ASSERT_TRUE(display != nullptr && sway != nullptr && std::getenv("DBUS_SESSION_BUS_ADDRESS") != nullptr)
            << "run inside scripts/wayland-desktop-session (sway, waybar and grim from scripts/bootstrap)";
        display_ = display;
    }

    // The bus name under which this process registered its item with the bar's watcher.
    std::string registeredItem() {
        const std::string items = run("busctl --user get-property org.kde.StatusNotifierWatcher /StatusNotifierWatcher "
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
    EXPECT_EQ(readText(log()).find("no system tray"), std::string::npos) << readText(log());

    // Registered with the bar's watcher.
    ASSERT_TRUE(eventually([&] { return !(item_ = registeredItem()).empty(); }))
        << run("busctl --user get-property org.kde.StatusNotifierWatcher /StatusNotifierWatcher "
               "org.kde.StatusNotifierWatcher RegisteredStatusNotifierItems")
        << readText(log());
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
    const QRect popup = boundsOfNot(screen, desktop, kBarHeight);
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
    EXPECT_TRUE(boundsOfNot(after, desktop, kBarHeight).isEmpty()) << "the popup is gone from the screen";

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

}  // namespace
