// The real wexlo-bar on an X display with a system tray, used as a person would: click the tray
// icon, use the popup, open the menu, quit. Xvfb is the display, trayer the tray, xdotool the hand.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <sstream>

#include "NCBarKit/Views/LevelHistory.h"
#include "NCCore/Offline/SoundFile.h"
#include "WexloBarProcess.h"

namespace {

// A child process started with an environment of its own, killed at the end.
class Child {
public:
    // Builds null-terminated pointer arrays over argv and the local env copy. They only borrow
    // those strings, which is enough because the spawned process has its own copy once
    // posix_spawnp returns.
    Child(std::vector<std::string> argv, const std::vector<std::string>& environment, const fs::path& output) {
        std::vector<char*> args;
        for (auto& a : argv) args.push_back(a.data());
        args.push_back(nullptr);
        std::vector<std::string> env = environment;
        std::vector<char*> envp;
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        // Standard error becomes a duplicate of the already opened standard output, so both share
        // one file offset and neither overwrites the other's text. The duplicate must come after
        // the open.
        posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
        // A failed spawn leaves -1, which the destructor and running() both take as "no process".
        if (::posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), envp.data()) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
    }
    ~Child() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    // With WNOHANG, waitpid gives 0 while the child lives and its pid once it has ended, which
    // also reaps it. Later calls give -1, so the answer stays false.
    bool running() const { return pid_ > 0 && ::waitpid(pid_, nullptr, WNOHANG) == 0; }

private:
    pid_t pid_ = -1;
};

// Output of a command run on the test display.
std::string run(const std::string& display, const std::string& command) {
    // popen hands this line to a shell, which sets DISPLAY for the one command. Error text is
    // dropped, so a tool that fails without output yields an empty string, and callers poll on
    // that as "not there yet".
    const std::string full = "DISPLAY=" + display + " " + command + " 2>/dev/null";
    std::string out;
    if (FILE* pipe = ::popen(full.c_str(), "r")) {
        char buffer[512];
        while (size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
        ::pclose(pipe);
    }
    return out;
}

class WexloBarDesktop : public WexloBarProcess {
protected:
    static constexpr int kWidth = 1280;
    static constexpr int kHeight = 800;

    void SetUp() override {
        WexloBarProcess::SetUp();
        // The first display number nobody holds.
        for (int n = 90; n < 200; ++n) {
            if (!fs::exists("/tmp/.X11-unix/X" + std::to_string(n)) &&
                !fs::exists("/tmp/.X" + std::to_string(n) + "-lock")) {
                display_ = ":" + std::to_string(n);
                number_ = n;
                break;
            }
        }
        if (display_.empty()) GTEST_SKIP() << "no free X display number";
        xvfb_ = std::make_unique<Child>(
            std::vector<std::string>{"Xvfb", display_, "-screen", "0",
                                     std::to_string(kWidth) + "x" + std::to_string(kHeight) + "x24", "-nolisten",
                                     "tcp", "-noreset"},
            std::vector<std::string>{"PATH=/usr/bin:/bin"}, root_ / "xvfb.txt");
        // -noreset: without a tray the app is the first client after the probe below has left; a
        // server that resets when its last client goes may be mid-reset then (a CI run once could
        // not connect to it).
        // The socket appears before the server takes clients; a client that comes too early fails.
        if (!eventually(
                [&] {
                    return fs::exists("/tmp/.X11-unix/X" + std::to_string(number_)) &&
                           !run(display_, "xdotool getdisplaygeometry").empty();
                },
                std::chrono::seconds(15))) {
            GTEST_SKIP() << "Xvfb could not start: " << readText(root_ / "xvfb.txt");
        }
        if (!withTray()) return;
        // Right after the first start of a fresh build trayer has been seen to miss a display that
        // xdotool reaches; a second start finds it.
        bool trayUp = false;
        for (int attempt = 0; attempt < 3 && !trayUp; ++attempt) {
            tray_ = std::make_unique<Child>(
                std::vector<std::string>{"trayer", "--edge", "top", "--align", "right", "--widthtype", "request",
                                         "--height", "24", "--SetDockType", "true"},
                std::vector<std::string>{"PATH=/usr/bin:/bin", "DISPLAY=" + display_}, root_ / "trayer.txt");
            trayUp = eventually([&] { return !run(display_, "xdotool search --class trayer").empty(); },
                                std::chrono::seconds(5));
        }
        ASSERT_TRUE(trayUp) << readText(root_ / "trayer.txt") << "\nXvfb: " << readText(root_ / "xvfb.txt");
    }
    void TearDown() override {
        WexloBarProcess::TearDown();
        tray_.reset();
        xvfb_.reset();
    }

    // Called from SetUp, when the fixture is fully constructed, so an override in a derived
    // fixture takes effect.
    virtual bool withTray() const { return true; }

    void screenshot(const std::string& name) {
        const fs::path dir = WEXLO_SCREENSHOT_DIR;
        fs::create_directories(dir);
        run(display_, "import -window root " + (dir / ("desktop-" + name + ".png")).string());
    }
    // The single tray icon sits at the top right corner.
    void clickIcon(int button) {
        run(display_, "xdotool mousemove " + std::to_string(kWidth - 12) + " 12 click " + std::to_string(button));
    }
    size_t count(const std::string& text) {
        const std::string lines = readText(log());
        size_t n = 0;
        for (size_t at = lines.find(text); at != std::string::npos; at = lines.find(text, at + 1)) ++n;
        return n;
    }
    // wexlo-bar on the simulated system under this display's tray, once its first snapshot is written.
    bool startOnTray(const fs::path& scene) {
        offscreen_ = false;
        start({"DISPLAY=" + display_, "WEXLO_AUDIO_BACKEND=simulated", "WEXLO_SIMULATED_SCENE=" + scene.string(),
               "WEXLO_MEASUREMENT_DIR=" + measurementDir().string(), "WEXLO_DEBUG_RIGHTCLICK=1",
               "WEXLO_SIMULATED_PLUGIN_DIR=" + (root_ / "HAL").string()});
        return eventually([&] { return fs::exists(measurementDir() / "snapshot.json"); });
    }
    // The icon docks a moment after start; click until the popup reports its first frame.
    bool openPopupFromIcon() {
        return eventually(
            [&] {
                clickIcon(1);
                return eventually([&] { return count("[rightclick] popover: shown") > 0; }, std::chrono::seconds(2));
            },
            std::chrono::seconds(30));
    }
    // The popup window's geometry as xdotool reports it (X, Y, WIDTH, HEIGHT, SCREEN); empty
    // when no popup window is visible.
    std::map<std::string, int> popupGeometry() {
        std::istringstream ids(run(display_, "xdotool search --onlyvisible --name '^Wexlo$'"));
        std::string id;
        std::map<std::string, int> g;
        if (!(ids >> id)) return g;
        std::istringstream geometry(run(display_, "xdotool getwindowgeometry --shell " + id));
        for (std::string line; std::getline(geometry, line);) {
            const auto eq = line.find('=');
            if (eq != std::string::npos && line.substr(0, eq) != "WINDOW")
                g[line.substr(0, eq)] = std::stoi(line.substr(eq + 1));
        }
        return g;
    }

    // Geometry of every visible window of the program (X, Y, WIDTH, HEIGHT).
    std::vector<std::map<std::string, int>> visibleWindows() {
        std::vector<std::map<std::string, int>> windows;
        std::istringstream ids(run(display_, "xdotool search --onlyvisible --pid " + std::to_string(pid_)));
        for (std::string id; ids >> id;) {
            std::istringstream geometry(run(display_, "xdotool getwindowgeometry --shell " + id));
            std::map<std::string, int> g;
            for (std::string line; std::getline(geometry, line);) {
                const auto eq = line.find('=');
                if (eq != std::string::npos && line.substr(0, eq) != "WINDOW" && line.substr(0, eq) != "SCREEN") {
                    g[line.substr(0, eq)] = std::stoi(line.substr(eq + 1));
                }
            }
            windows.push_back(g);
        }
        return windows;
    }

    std::string display_;
    int number_ = 0;
    std::unique_ptr<Child> xvfb_;
    // Declared after xvfb_, so plain destruction would also end the tray before the display.
    std::unique_ptr<Child> tray_;
};

TEST_F(WexloBarDesktop, TrayIconOpensThePopupItsToggleBypassesSendAndTheMenuQuits) {
    installTestModel();
    const fs::path scene = writeScene();
    ASSERT_TRUE(startOnTray(scene)) << readText(log());
    ASSERT_TRUE(eventually([&] {
        const json s = requestSnapshot();
        return s["send"]["isRunning"] == true && s["recv"]["isRunning"] == true;
    })) << readText(log());
    EXPECT_EQ(readText(log()).find("no system tray"), std::string::npos) << readText(log());

    ASSERT_TRUE(openPopupFromIcon()) << readText(log());
    json current = requestSnapshot();
    EXPECT_EQ(current["ui"]["popoverVisible"], true);
    EXPECT_EQ(current["send"]["desired"]["suppressionEnabled"], true);
    EXPECT_EQ(current["send"]["actual"]["isBypassed"], false);
    screenshot("popup");

    // "Remove my noise": the first control of the popup, near its top left corner.
    std::map<std::string, int> g = popupGeometry();
    ASSERT_FALSE(g.empty());
    EXPECT_EQ(g["WIDTH"], 360);
    EXPECT_LT(g["Y"], kHeight / 2) << "below the icon at the top";
    run(display_, "xdotool mousemove " + std::to_string(g["X"] + 40) + " " + std::to_string(g["Y"] + 56) + " click 1");
    ASSERT_TRUE(eventually([&] {
        current = requestSnapshot();
        return current["send"]["actual"]["isBypassed"] == true;
    })) << current.dump(2);
    EXPECT_EQ(current["send"]["desired"]["suppressionEnabled"], false);
    EXPECT_EQ(current["recv"]["actual"]["isBypassed"], false);
    screenshot("popup-toggled");

    // Escape closes the popup; the next click on the icon opens it again at once.
    run(display_, "xdotool key Escape");
    ASSERT_TRUE(eventually([&] {
        current = requestSnapshot();
        return current["ui"]["popoverVisible"] == false;
    })) << readText(log());
    clickIcon(1);
    ASSERT_TRUE(eventually([&] {
        current = requestSnapshot();
        return current["ui"]["popoverVisible"] == true;
    })) << readText(log());

    // The right click closes the popup and opens the menu.
    const uint64_t revision = current["ui"]["visibilityRevision"];
    clickIcon(3);
    ASSERT_TRUE(eventually([&] {
        current = requestSnapshot();
        return current["ui"]["managementMenuVisible"] == true;
    })) << readText(log());
    EXPECT_EQ(current["ui"]["popoverVisible"], false);
    EXPECT_EQ(current["ui"]["visibilityRevision"], revision + 2);
    EXPECT_EQ(count("[rightclick] show: popUp begin"), 1u);
    screenshot("menu");
    // The menu opens below the icon (the top right 24 px), not over it.
    bool menuSeen = false;
    for (auto& w : visibleWindows()) {
        if (w["HEIGHT"] < 100) continue;  // the icon itself
        menuSeen = true;
        EXPECT_GE(w["Y"], 24) << "the menu covers the icon: y " << w["Y"];
    }
    EXPECT_TRUE(menuSeen);

    // "Quit Wexlo" is the last item: up from the top wraps to it.
    run(display_, "xdotool key Up Return");
    std::chrono::milliseconds took{};
    EXPECT_EQ(waitForExit(std::chrono::seconds(10), &took), 0) << readText(log());
    const std::string lines = readText(log());
    EXPECT_NE(lines.find("wexlo[send]: pipeline stopped"), std::string::npos) << lines;
    EXPECT_NE(lines.find("wexlo[app]: virtual devices hidden"), std::string::npos) << lines;
}

// The picker's open list is a window of its own below the picker, on the screen, wide enough
// for a 60-character name; it chooses by mouse and by keyboard, and Escape or a click outside
// close only the list.
TEST_F(WexloBarDesktop, ThePickersListIsAWindowWideEnoughForALongNameAndClosesAlone) {
    installTestModel();
    const std::string sixty = "USB Conference Room Microphone Array with Beamforming (Left)";
    const std::string noisy = std::string(WEXLO_SOURCE_ROOT) + "/Tests/fixtures/audio/demo_noisy.wav";
    const fs::path scene = writeScene(R"(,
    { "uid": "room-mic", "name": ")" + sixty +
                                      R"(", "inputChannels": 1, "sampleRate": 48000,
      "source": { "type": "wav", "path": ")" +
                                      noisy + R"(", "loop": true } })");
    ASSERT_TRUE(startOnTray(scene)) << readText(log());
    ASSERT_TRUE(eventually([&] { return requestSnapshot()["send"]["isRunning"] == true; })) << readText(log());
    ASSERT_TRUE(openPopupFromIcon()) << readText(log());
    std::map<std::string, int> g = popupGeometry();
    ASSERT_EQ(g["WIDTH"], 360);
    const std::string picker = std::to_string(g["X"] + 180) + " " + std::to_string(g["Y"] + 89);
    const auto selected = [&] {
        const json uid = requestSnapshot()["send"]["desired"]["selectedDeviceUID"];
        return uid.is_string() ? uid.get<std::string>() : std::string();
    };
    // The list's last "device list: shown" trace: x, y, w, h, the screen's available area, rows, elided rows.
    const auto lastShown = [&] {
        const std::string lines = readText(log());
        const auto at = lines.rfind("[rightclick] device list: shown");
        std::map<std::string, int> f;
        if (at == std::string::npos) return f;
        int sx = 0, sy = 0, sw = 0, sh = 0;
        std::sscanf(lines.c_str() + at,
                    "[rightclick] device list: shown x=%d y=%d w=%d h=%d screen=%d,%d,%dx%d rows=%d elided=%d", &f["x"],
                    &f["y"], &f["w"], &f["h"], &sx, &sy, &sw, &sh, &f["rows"], &f["elided"]);
        f["sx"] = sx, f["sy"] = sy, f["sw"] = sw, f["sh"] = sh;
        return f;
    };
    // Whether a window of the list's size is on screen.
    const auto listShown = [&](const std::map<std::string, int>& list) {
        for (auto& w : visibleWindows()) {
            if (w["WIDTH"] == list.at("w") && w["HEIGHT"] == list.at("h")) return true;
        }
        return false;
    };

    // Opened by a click: below the picker, wider than the popup, on the screen, every row whole.
    run(display_, "xdotool mousemove " + picker + " click 1");
    ASSERT_TRUE(eventually([&] { return count("[rightclick] device list: shown") == 1; })) << readText(log());
    std::map<std::string, int> list = lastShown();
    EXPECT_EQ(list["rows"], 3) << "the system default, Desk Mic and the long name";
    EXPECT_EQ(list["elided"], 0) << "the 60-character name shows whole";
    EXPECT_GT(list["w"], 360);
    EXPECT_GE(list["x"], list["sx"]);
    EXPECT_LE(list["x"] + list["w"], list["sx"] + list["sw"]);
    EXPECT_GE(list["y"], g["Y"] + 89);
    EXPECT_LE(list["y"], g["Y"] + 89 + 20) << "just below the picker";
    EXPECT_LE(list["y"] + list["h"], list["sy"] + list["sh"]);
    ASSERT_TRUE(eventually([&] { return listShown(list); }));
    screenshot("device-list");

    // A click on the third row chooses the long name.
    const int rowHeight = (list["h"] - 2) / list["rows"];
    run(display_, "xdotool mousemove " + std::to_string(list["x"] + 60) + " " +
                      std::to_string(list["y"] + 1 + rowHeight * 5 / 2) + " click 1");
    ASSERT_TRUE(eventually([&] { return selected() == "room-mic"; })) << requestSnapshot().dump(2);
    EXPECT_TRUE(eventually([&] { return !listShown(list); }));
    screenshot("device-list-chosen");

    // By keyboard: the picker keeps the focus; Up and Return choose the row above.
    run(display_, "xdotool mousemove " + picker + " click 1");
    ASSERT_TRUE(eventually([&] { return count("[rightclick] device list: shown") == 2 && listShown(lastShown()); }));
    run(display_, "xdotool key Up");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    run(display_, "xdotool key Return");
    ASSERT_TRUE(eventually([&] { return selected() == "desk-mic"; })) << requestSnapshot().dump(2);
    EXPECT_TRUE(eventually([&] { return !listShown(list); }));

    // Escape closes the list, not the popup, and chooses nothing.
    run(display_, "xdotool key Down");
    ASSERT_TRUE(eventually([&] { return count("[rightclick] device list: shown") == 3 && listShown(lastShown()); }));
    run(display_, "xdotool key Down");
    run(display_, "xdotool key Escape");
    EXPECT_TRUE(eventually([&] { return !listShown(list); }));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(requestSnapshot()["ui"]["popoverVisible"], true);
    EXPECT_EQ(selected(), "desk-mic");

    // A click outside closes the list without choosing.
    run(display_, "xdotool key Down");
    ASSERT_TRUE(eventually([&] { return count("[rightclick] device list: shown") == 4 && listShown(lastShown()); }));
    run(display_, "xdotool key Down");
    run(display_, "xdotool mousemove 100 700 click 1");
    EXPECT_TRUE(eventually([&] { return !listShown(list); }));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(selected(), "desk-mic");
    std::printf("after a click outside the list the popup is %s\n",
                requestSnapshot()["ui"]["popoverVisible"] == true ? "open" : "closed");
    screenshot("device-list-closed");
}

// Every 480-sample frame of a mono file, measured as the frame path measures it.
std::vector<wexlo::FrameLevel> frameLevels(const fs::path& path) {
    wexlo::SoundFile file = wexlo::SoundFile::openForReading(path);
    std::vector<float> samples(static_cast<size_t>(file.frames() * file.channels()));
    file.readFrames(samples.data(), file.frames());
    std::vector<wexlo::FrameLevel> levels;
    for (size_t at = 0; at + 480 <= samples.size(); at += 480)
        levels.push_back(wexlo::FrameLevel::measure(&samples[at], 480));
    return levels;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? NAN : values[values.size() / 2];
}

TEST_F(WexloBarDesktop, TheSendMetersShowTheNoiseRemovedAndBypassReadsEqual) {
    // The shipped model, so that noise is really removed; the clip loops in the stand-in microphone.
    const fs::path model = fs::path(WEXLO_SOURCE_ROOT) / "vendor/korvel/models/DeepFilterNet3_onnx.tar.gz";
    fs::copy_file(model, root_ / "prefix/share/wexlo/DeepFilterNet3_onnx.tar.gz");
    const fs::path scene = writeScene();
    ASSERT_TRUE(startOnTray(scene)) << readText(log());
    ASSERT_TRUE(eventually([&] { return requestSnapshot()["send"]["isRunning"] == true; })) << readText(log());
    json current = requestSnapshot();
    EXPECT_TRUE(current["ui"]["levelMeters"]["send"]["active"] == false) << "nothing is read while the popup is closed";
    ASSERT_TRUE(openPopupFromIcon()) << readText(log());

    // What the meters show, every 100 ms over three loops of the clip: pauses and speech.
    const auto collect = [&](std::chrono::milliseconds span, std::vector<json>& readings) {
        const auto end = Clock::now() + span;
        while (Clock::now() < end) {
            const json meter = requestSnapshot()["ui"]["levelMeters"]["send"];
            if (meter["active"] == true && meter["beforeDb"].get<double>() > -100) readings.push_back(meter);
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    };
    std::vector<json> readings;
    collect(std::chrono::milliseconds(6000), readings);
    screenshot("meters");
    collect(std::chrono::milliseconds(6000), readings);
    ASSERT_GE(readings.size(), 40u) << readText(log());
    std::vector<double> befores;
    for (const json& r : readings) befores.push_back(r["beforeDb"]);
    std::sort(befores.begin(), befores.end());
    const double quiet = befores[befores.size() / 5];
    const double loud = befores[befores.size() * 4 / 5];
    EXPECT_GT(loud - quiet, 6.0) << "speech and pauses both seen";
    std::vector<double> pauseGaps;
    std::vector<double> speechAfter;
    for (const json& r : readings) {
        const double before = r["beforeDb"];
        const double after = r["afterDb"];
        if (before <= quiet) pauseGaps.push_back(before - after);
        if (before >= loud) speechAfter.push_back(after);
        EXPECT_LE(r["beforePeakDb"].get<double>(), 0.0);
    }
    EXPECT_GT(median(pauseGaps), 3.0) << "After below Before in the pauses";
    EXPECT_GT(*std::min_element(pauseGaps.begin(), pauseGaps.end()), 0.0);
    EXPECT_GT(median(speechAfter), -45.0) << "speech passes";

    // The same figure from the clip and from the offline tool's output of it, over the frames
    // where the clean recording under the clip is silent: the truth the engine's verdict guesses.
    const fs::path clip = fs::path(WEXLO_SOURCE_ROOT) / "Tests/fixtures/audio/demo_noisy.wav";
    const std::vector<wexlo::FrameLevel> clean =
        frameLevels(fs::path(WEXLO_SOURCE_ROOT) / "Tests/fixtures/audio/demo_clean.wav");
    const fs::path denoised = root_ / "denoised.wav";
    ASSERT_EQ(std::system(("'" + std::string(WEXLO_DENOISE_PATH) + "' --engine dfn3 --dfn3-model '" + model.string() +
                           "' '" + clip.string() + "' '" + denoised.string() + "' >/dev/null")
                              .c_str()),
              0);
    const std::vector<wexlo::FrameLevel> before = frameLevels(clip);
    const std::vector<wexlo::FrameLevel> after = frameLevels(denoised);
    ASSERT_EQ(before.size(), after.size());
    ASSERT_EQ(before.size(), clean.size());
    std::vector<wexlo::FrameLevelRecord> offline;
    for (size_t i = 0; i < before.size(); ++i) {
        offline.push_back({before[i], after[i],
                           clean[i].rms < 1e-4f ? wexlo::FrameLevelRecord::Verdict::noise
                                                : wexlo::FrameLevelRecord::Verdict::speech});
    }
    const std::optional<double> expected = wexlo::LevelHistory::noiseRemovedDb(offline);
    ASSERT_TRUE(expected.has_value());
    const json& last = readings.back();
    ASSERT_TRUE(last["noiseRemovedDb"].is_number()) << last.dump();
    EXPECT_NEAR(last["noiseRemovedDb"].get<double>(), *expected, 2.0) << "offline " << *expected;
    std::printf("noise removed: popup %.2f dB, offline %.2f dB\n", last["noiseRemovedDb"].get<double>(), *expected);

    // "Remove my noise" off: the route is bypassed and, once the window holds only bypassed
    // frames, nothing is removed.
    std::map<std::string, int> g = popupGeometry();
    run(display_, "xdotool mousemove " + std::to_string(g["X"] + 40) + " " + std::to_string(g["Y"] + 56) + " click 1");
    ASSERT_TRUE(eventually([&] { return requestSnapshot()["send"]["actual"]["isBypassed"] == true; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(5500));
    std::vector<json> bypassed;
    collect(std::chrono::milliseconds(2000), bypassed);
    ASSERT_FALSE(bypassed.empty());
    screenshot("meters-bypassed");
    for (const json& r : bypassed) {
        EXPECT_NEAR(r["beforeDb"].get<double>(), r["afterDb"].get<double>(), 0.01) << r.dump();
        ASSERT_TRUE(r["noiseRemovedDb"].is_number()) << r.dump();
        EXPECT_NEAR(r["noiseRemovedDb"].get<double>(), 0.0, 0.5) << r.dump();
    }

    // Closed again: the readers stop.
    clickIcon(1);
    ASSERT_TRUE(eventually([&] { return requestSnapshot()["ui"]["popoverVisible"] == false; }));
    EXPECT_EQ(requestSnapshot()["ui"]["levelMeters"]["send"]["active"], false);
}

// Reuses the display setup but stops it before the tray is started, so the program finds an X
// server with no tray on it.
class WexloBarDesktopWithoutTray : public WexloBarDesktop {
protected:
    bool withTray() const override { return false; }
};

TEST_F(WexloBarDesktopWithoutTray, OpensAsAWindowAndASecondLaunchBringsItForward) {
    installTestModel();
    const fs::path scene = writeScene();
    offscreen_ = false;
    const std::vector<std::string> environment = {"DISPLAY=" + display_,
                                                  "WEXLO_AUDIO_BACKEND=simulated",
                                                  "WEXLO_SIMULATED_SCENE=" + scene.string(),
                                                  "WEXLO_SIMULATED_PLUGIN_DIR=" + (root_ / "HAL").string(),
                                                  "XDG_CONFIG_HOME=" + (root_ / "config").string(),
                                                  "XDG_RUNTIME_DIR=" + root_.string(),
                                                  "PATH=/usr/bin:/bin"};
    std::vector<std::string> first = environment;
    first.push_back("WEXLO_MEASUREMENT_DIR=" + measurementDir().string());
    start(first);
    ASSERT_TRUE(eventually([&] { return !run(display_, "xdotool search --onlyvisible --name '^Wexlo$'").empty(); }))
        << readText(log()) << "\nXvfb (" << (xvfb_->running() ? "running" : "gone") << "): " << readText(root_ / "xvfb.txt");
    EXPECT_NE(readText(log()).find("warning: no system tray is available; Wexlo opens as a window"), std::string::npos);
    ASSERT_TRUE(eventually([&] { return fs::exists(measurementDir() / "snapshot.json"); })) << readText(log());
    json current;
    ASSERT_TRUE(eventually([&] {
        current = requestSnapshot();
        return current["ui"]["popoverVisible"] == true && current["send"]["isRunning"] == true;
    })) << current.dump(2);
    screenshot("window");

    // A second launch hands over to the first and ends.
    const fs::path second = root_ / "second.txt";
    {
        Child copy({executable().string()}, environment, second);
        ASSERT_TRUE(eventually([&] { return !copy.running(); }));
    }
    EXPECT_NE(readText(second).find("wexlo-bar: already running; asked it to come forward"), std::string::npos)
        << readText(second);
    current = requestSnapshot();
    EXPECT_EQ(current["ui"]["popoverVisible"], true);
    EXPECT_EQ(current["send"]["isRunning"], true);

    ::kill(pid_, SIGTERM);
    EXPECT_EQ(waitForExit(std::chrono::seconds(10)), 0) << readText(log());
}

}  // namespace
