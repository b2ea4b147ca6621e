/*
 * Gives each test a private directory tree and runs one child process at a time inside it. A test
 * prepares files first, then calls start, which launches the copied executable with a fully
 * specified environment and sends its output to a log. From there the test polls the log and the
 * snapshot file, sends signals through pid_, and collects the exit status with waitForExit. The
 * value of pid_ ties these together: it is positive while a child is unreaped and -1 otherwise,
 * and TearDown relies on it.
 */
#pragma once

// wexlo-bar in an installed layout under a temporary prefix, started with a chosen environment,
// its standard error in a file and its measurement snapshots read back.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include <nlohmann/json.hpp>

extern char** environ;

namespace fs = std::filesystem;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

// A file that is missing or cannot be opened gives an empty string, so pollers can call this
// before the process has written anything.
inline std::string readText(const fs::path& path) {
    std::ifstream in(path);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// wexlo-bar copied into an installed layout: <prefix>/bin and <prefix>/share/wexlo.
class WexloBarProcess : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the X characters in place, so this has to be a writable array and is
        // copied to root_ only afterwards.
        char pattern[] = "/tmp/wexlo-bar-e2e-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        root_ = pattern;
        fs::create_directories(root_ / "prefix/bin");
        fs::create_directories(root_ / "prefix/share/wexlo");
        fs::copy_file(WEXLO_BAR_PATH, executable());
    }
    void TearDown() override {
        // Only a child that was not reaped is left here, for instance after a failed assertion. It
        // is killed and waited for before its directory is removed, so it cannot write into the
        // tree during the removal.
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        fs::remove_all(root_);
    }

    fs::path executable() const { return root_ / "prefix/bin/wexlo-bar"; }
    fs::path measurementDir() const { return root_ / "measurement"; }
    fs::path log() const { return root_ / "stderr.txt"; }

    // copy_file throws if the target exists, so call this at most once per test and not after
    // placing another file at that path.
    void installTestModel() {
        fs::copy_file(fs::path(WEXLO_SOURCE_ROOT) / "Tests/fixtures/korvel/dfn3_small.tar.gz",
                      root_ / "prefix/share/wexlo/DeepFilterNet3_onnx.tar.gz");
    }

    // The text of extraDevice is inserted right after the last device, so it must begin with a
    // comma, as in ", { ... }". The source path goes in unescaped and must hold no quotes or
    // backslashes.
    fs::path writeScene(const std::string& extraDevice = "") {
        const std::string noisy = std::string(WEXLO_SOURCE_ROOT) + "/Tests/fixtures/audio/demo_noisy.wav";
        // The stream is a temporary that closes at the end of this statement, so the scene is
        // complete on disk before its path is returned.
        std::ofstream(root_ / "scene.json") << R"({
  "clocking": "realtime",
  "driver": { "installed": true, "visible": false, "sampleRate": 48000, "bufferFrames": 480 },
  "devices": [
    { "uid": "desk-mic", "name": "Desk Mic", "inputChannels": 1, "sampleRate": 48000,
      "source": { "type": "wav", "path": ")" + noisy +
                                                   R"(", "loop": true } },
    { "uid": "phones", "name": "Headphones", "outputChannels": 2, "sampleRate": 44100,
      "sink": { "type": "memory" } })" + extraDevice +
                                                   R"(
  ],
  "meetingApps": [ { "pid": 4242, "bundleID": "us.zoom.xos" } ],
  "defaultInput": "desk-mic",
  "defaultOutput": "phones"
})";
        return root_ / "scene.json";
    }

    void start(std::vector<std::string> variables) {
        variables.push_back("XDG_CONFIG_HOME=" + (root_ / "config").string());
        variables.push_back("XDG_RUNTIME_DIR=" + root_.string());
        if (offscreen_) variables.push_back("QT_QPA_PLATFORM=offscreen");
        variables.push_back("WEXLO_LOG_TO_STDERR=1");
        variables.push_back("PATH=/usr/bin:/bin");
        std::vector<char*> envp;
        // The pointers refer to the strings inside variables, so this comes after the last
        // push_back; a later one could reallocate and leave them dangling.
        for (auto& v : variables) envp.push_back(v.data());
        envp.push_back(nullptr);

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        // Truncating gives each launch a fresh log.
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, log().c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        // File actions run in the order added, so standard output joins the log just opened. Both
        // share one file offset and do not overwrite each other.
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
                // Once reaped, the number may be reused by another process, so it is forgotten
                // here and TearDown will not signal it.
                pid_ = -1;
                if (took) *took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - begin);
                // A death by signal is mapped above 128, as shells do: SIGKILL, 9, gives 137.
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
        // One last try after the deadline, in case the condition came true during the final sleep.
        return condition();
    }

    // Null stands for a file that is missing or still empty. Other text has to be complete JSON,
    // since parse throws on anything else.
    json snapshot() const {
        const std::string text = readText(measurementDir() / "snapshot.json");
        return text.empty() ? json() : json::parse(text);
    }

    // Asks for a snapshot and waits until it replaces the previous one.
    json requestSnapshot() {
        // Needs an earlier snapshot: reading a number out of a null value throws.
        const uint64_t before = snapshot()["sequence"].get<uint64_t>();
        ::kill(pid_, SIGUSR1);
        json current;
        // The result is not checked. After a timeout the last snapshot read is returned, so
        // callers that care compare its sequence.
        eventually([&] {
            current = snapshot();
            return !current.is_null() && current["sequence"].get<uint64_t>() == before + 1;
        });
        return current;
    }

    fs::path root_;
    pid_t pid_ = -1;
    bool offscreen_ = true;  // false: the process draws on $DISPLAY
};
