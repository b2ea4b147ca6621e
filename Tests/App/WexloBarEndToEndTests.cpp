// The real wexlo-bar executable, headless on the simulated audio system, as a test harness
// would drive it: environment in, measurement snapshots and diagnostic lines out.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include <nlohmann/json.hpp>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

std::string readText(const fs::path& path) {
    std::ifstream in(path);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// wexlo-bar copied into an installed layout: <prefix>/bin and <prefix>/share/wexlo.
class WexloBarProcess : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/wexlo-bar-e2e-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        root_ = pattern;
        fs::create_directories(root_ / "prefix/bin");
        fs::create_directories(root_ / "prefix/share/wexlo");
        fs::copy_file(WEXLO_BAR_PATH, executable());
    }
    void TearDown() override {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        fs::remove_all(root_);
    }

    fs::path executable() const { return root_ / "prefix/bin/wexlo-bar"; }
    fs::path measurementDir() const { return root_ / "measurement"; }
    fs::path log() const { return root_ / "stderr.txt"; }

    void installTestModel() {
        fs::copy_file(fs::path(WEXLO_SOURCE_ROOT) / "Tests/fixtures/korvel/dfn3_small.tar.gz",
                      root_ / "prefix/share/wexlo/DeepFilterNet3_onnx.tar.gz");
    }

    fs::path writeScene(const std::string& extraDevice = "") {
        const std::string noisy = std::string(WEXLO_SOURCE_ROOT) + "/Tests/fixtures/audio/demo_noisy.wav";
        std::ofstream(root_ / "scene.json") << R"({
  "clocking": "realtime",
  "driver": { "installed": true, "visible": false, "sampleRate": 48000, "bufferFrames": 480 },
  "devices": [
    { "uid": "desk-mic", "name": "Desk Mic", "inputChannels": 1, "sampleRate": 48000,
      "source": { "type": "wav", "path": ")" + noisy + R"(", "loop": true } },
    { "uid": "phones", "name": "Headphones", "outputChannels": 2, "sampleRate": 44100,
      "sink": { "type": "memory" } })" + extraDevice + R"(
  ],
  "defaultInput": "desk-mic",
  "defaultOutput": "phones"
})";
        return root_ / "scene.json";
    }

    void start(std::vector<std::string> variables) {
        variables.push_back("XDG_CONFIG_HOME=" + (root_ / "config").string());
        variables.push_back("XDG_RUNTIME_DIR=" + root_.string());
        variables.push_back("QT_QPA_PLATFORM=offscreen");
        variables.push_back("WEXLO_LOG_TO_STDERR=1");
        variables.push_back("PATH=/usr/bin:/bin");
        std::vector<char*> envp;
        for (auto& v : variables) envp.push_back(v.data());
        envp.push_back(nullptr);

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, log().c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_adddup2(&actions, STDERR_FILENO, STDOUT_FILENO);
        std::string path = executable().string();
        char* argv[] = {path.data(), nullptr};
        ASSERT_EQ(::posix_spawn(&pid_, path.c_str(), &actions, nullptr, argv, envp.data()), 0);
        posix_spawn_file_actions_destroy(&actions);
    }

    // The exit status once the process ended within `timeout`, else -1.
    int waitForExit(std::chrono::milliseconds timeout, std::chrono::milliseconds* took = nullptr) {
        const auto begin = Clock::now();
        while (Clock::now() - begin < timeout) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                if (took) *took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - begin);
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return -1;
    }

    bool eventually(const std::function<bool()>& condition, std::chrono::seconds timeout = std::chrono::seconds(15)) {
        const auto deadline = Clock::now() + timeout;
        while (Clock::now() < deadline) {
            if (condition()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return condition();
    }

    json snapshot() const {
        const std::string text = readText(measurementDir() / "snapshot.json");
        return text.empty() ? json() : json::parse(text);
    }

    // Asks for a snapshot and waits until it replaces the previous one.
    json requestSnapshot() {
        const uint64_t before = snapshot()["sequence"].get<uint64_t>();
        ::kill(pid_, SIGUSR1);
        json current;
        eventually([&] {
            current = snapshot();
            return !current.is_null() && current["sequence"].get<uint64_t>() == before + 1;
        });
        return current;
    }

    fs::path root_;
    pid_t pid_ = -1;
};

TEST_F(WexloBarProcess, BothRoutesRunAndAnswerSnapshotsUntilSigtermEndsThemInOrder) {
    installTestModel();
    const fs::path scene = writeScene();
    start({"WEXLO_AUDIO_BACKEND=simulated", "WEXLO_SIMULATED_SCENE=" + scene.string(),
           "WEXLO_MEASUREMENT_DIR=" + measurementDir().string()});

    ASSERT_TRUE(eventually([&] { return fs::exists(measurementDir() / "snapshot.json"); })) << readText(log());
    const json handshake = snapshot();
    EXPECT_EQ(handshake["sequence"], 0);
    EXPECT_EQ(handshake["pid"], pid_);
    EXPECT_EQ(handshake["build"]["executablePath"], fs::canonical(executable()).string());

    json current;
    ASSERT_TRUE(eventually([&] {
        current = requestSnapshot();
        return current["send"]["isRunning"] == true && current["recv"]["isRunning"] == true;
    })) << current.dump(2) << readText(log());
    for (const char* route : {"send", "recv"}) {
        EXPECT_EQ(current[route]["desired"]["engine"], "dfn3") << route;
        EXPECT_EQ(current[route]["actual"]["engine"], "dfn3") << route;
        EXPECT_TRUE(current[route]["actual"]["processingThreadID"].is_number_integer()) << route;
    }
    EXPECT_EQ(current["send"]["actual"]["inputDeviceUID"], "desk-mic");
    EXPECT_EQ(current["recv"]["actual"]["outputDeviceUID"], "phones");

    int64_t sendFrames = current["send"]["stats"]["renderFrames"];
    int64_t recvFrames = current["recv"]["stats"]["renderFrames"];
    for (int i = 0; i < 3; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        const uint64_t sequence = current["sequence"];
        current = requestSnapshot();
        EXPECT_EQ(current["sequence"], sequence + 1);
        EXPECT_GT(current["send"]["stats"]["renderFrames"].get<int64_t>(), sendFrames);
        EXPECT_GT(current["recv"]["stats"]["renderFrames"].get<int64_t>(), recvFrames);
        EXPECT_GE(current["capturedEndNs"].get<uint64_t>(), current["capturedBeginNs"].get<uint64_t>());
        sendFrames = current["send"]["stats"]["renderFrames"];
        recvFrames = current["recv"]["stats"]["renderFrames"];
    }
    std::cout << "underruns after the run: send " << current["send"]["stats"]["underruns"] << ", recv "
              << current["recv"]["stats"]["underruns"] << "\n";

    ::kill(pid_, SIGTERM);
    std::chrono::milliseconds took{};
    EXPECT_EQ(waitForExit(std::chrono::seconds(5), &took), 0) << readText(log());
    std::cout << "exit after SIGTERM: " << took.count() << " ms\n";
    const std::string lines = readText(log());
    EXPECT_NE(lines.find("wexlo[send]: pipeline stopped"), std::string::npos) << lines;
    EXPECT_NE(lines.find("wexlo[recv]: pipeline stopped"), std::string::npos) << lines;
    EXPECT_NE(lines.find("wexlo[app]: virtual devices hidden"), std::string::npos) << lines;
    EXPECT_EQ(fs::directory_iterator(measurementDir())->path().filename(), "snapshot.json");
}

TEST_F(WexloBarProcess, BadEnvironmentGivesOneClearLine) {
    // An unreadable scene: nothing can run, so the process says why and exits.
    start({"WEXLO_AUDIO_BACKEND=simulated", "WEXLO_SIMULATED_SCENE=" + (root_ / "missing.json").string()});
    EXPECT_EQ(waitForExit(std::chrono::seconds(10)), 1);
    EXPECT_NE(readText(log()).find("wexlo-bar: The simulated scene " + (root_ / "missing.json").string() +
                                   " could not be loaded:"),
              std::string::npos)
        << readText(log());

    // No model and a measurement path that cannot be created: one line each, and it runs on.
    const fs::path scene = writeScene();
    start({"WEXLO_AUDIO_BACKEND=simulated", "WEXLO_SIMULATED_SCENE=" + scene.string(),
           "WEXLO_MEASUREMENT_DIR=/proc/wexlo-cannot-create"});
    ASSERT_TRUE(eventually([&] { return readText(log()).find("pipeline start failed") != std::string::npos; }))
        << readText(log());
    EXPECT_EQ(waitForExit(std::chrono::milliseconds(300)), -1) << "still running";
    const std::string lines = readText(log());
    EXPECT_NE(lines.find("measurement setup failed: create measurement directory (must not exist): errno "),
              std::string::npos)
        << lines;
    ::kill(pid_, SIGINT);
    EXPECT_EQ(waitForExit(std::chrono::seconds(5)), 0);

    start({"WEXLO_AUDIO_BACKEND=nonsense"});
    EXPECT_EQ(waitForExit(std::chrono::seconds(10)), 1);
    EXPECT_NE(readText(log()).find("Unknown audio backend \"nonsense\""), std::string::npos) << readText(log());
}

}  // namespace
