// The real wexlo-bar executable, headless on the simulated audio system, as a test harness
// would drive it: environment in, measurement snapshots and diagnostic lines out.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "WexloBarProcess.h"

namespace {

// Follows one healthy run from launch to ordered stop. The order matters: requestSnapshot can only
// count up from a snapshot that already exists, so the file the process writes unasked at startup
// has to be seen first.
TEST_F(WexloBarProcess, BothRoutesRunAndAnswerSnapshotsUntilSigtermEndsThemInOrder) {
    installTestModel();
    const fs::path scene = writeScene();
    start({"WEXLO_AUDIO_BACKEND=simulated", "WEXLO_SIMULATED_SCENE=" + scene.string(),
           "WEXLO_MEASUREMENT_DIR=" + measurementDir().string()});

    ASSERT_TRUE(eventually([&] { return fs::exists(measurementDir() / "snapshot.json"); })) << readText(log());
    const json handshake = snapshot();
    // No SIGUSR1 has been sent yet, so this is the snapshot written at startup, and requested ones
    // count on from 0.
    EXPECT_EQ(handshake["sequence"], 0);
    EXPECT_EQ(handshake["pid"], pid_);
    // The expected path is resolved first, so a temporary directory reached through a symbolic
    // link still compares equal.
    EXPECT_EQ(handshake["build"]["executablePath"], fs::canonical(executable()).string());

    json current;
    // Each poll asks for a fresh snapshot, because the file changes only on request and rereading
    // it would show the same state again. The last one stays in current, for the failure message
    // and for the checks below.
    ASSERT_TRUE(eventually([&] {
        current = requestSnapshot();
        return current["send"]["isRunning"] == true && current["recv"]["isRunning"] == true;
    })) << current.dump(2)
        << readText(log());
    for (const char* route : {"send", "recv"}) {
        EXPECT_EQ(current[route]["desired"]["engine"], "dfn3") << route;
        EXPECT_EQ(current[route]["actual"]["engine"], "dfn3") << route;
        EXPECT_TRUE(current[route]["actual"]["processingThreadID"].is_number_integer()) << route;
    }
    EXPECT_EQ(current["send"]["actual"]["inputDeviceUID"], "desk-mic");
    EXPECT_EQ(current["recv"]["actual"]["outputDeviceUID"], "phones");

    // Baselines for the loop, which moves them forward each round, so every 300 ms pause must show
    // new frames on both routes. The scene's driver uses 480 frames at 48000 Hz, or 10 ms a
    // buffer, so a pause spans about 30 of them.
    int64_t sendFrames = current["send"]["stats"]["renderFrames"];
    int64_t recvFrames = current["recv"]["stats"]["renderFrames"];
    for (int i = 0; i < 3; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        const uint64_t sequence = current["sequence"];
        current = requestSnapshot();
        // When no new snapshot arrives in time, requestSnapshot returns the old one, and this
        // check catches it: after sequence 5 the next must be 6, and a timeout would still show 5.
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
    // Zero means the process handled the signal and returned by itself. Death by an unhandled
    // SIGTERM would come back as 128 + 15 = 143.
    EXPECT_EQ(waitForExit(std::chrono::seconds(5), &took), 0) << readText(log());
    std::cout << "exit after SIGTERM: " << took.count() << " ms\n";
    // Read only after the exit, so that the lines written during the stop are in the file.
    const std::string lines = readText(log());
    EXPECT_NE(lines.find("wexlo[send]: pipeline stopped"), std::string::npos) << lines;
    EXPECT_NE(lines.find("wexlo[recv]: pipeline stopped"), std::string::npos) << lines;
    EXPECT_NE(lines.find("wexlo[app]: virtual devices hidden"), std::string::npos) << lines;
    // The scene's meeting application plays into "Wexlo Speaker" once the devices are shown.
    EXPECT_NE(lines.find("wexlo[speaker-io]: speaker playback IO: "), std::string::npos) << lines;
    EXPECT_NE(lines.find("-> running"), std::string::npos) << lines;
    // No status item here: each route's status goes to standard error, once per change.
    for (const char* line : {"wexlo-bar: send: running on Desk Mic\n", "wexlo-bar: recv: running on Headphones\n"}) {
        const auto at = lines.find(line);
        EXPECT_NE(at, std::string::npos) << line << lines;
        // Searching again from one past the first match proves there is no second. If the line is
        // missing, at + 1 wraps to 0, the search finds nothing again, and only the check above
        // fails.
        EXPECT_EQ(lines.find(line, at + 1), std::string::npos) << "said twice: " << line << lines;
    }
    EXPECT_EQ(fs::directory_iterator(measurementDir())->path().filename(), "snapshot.json");
}

// Three launches share one fixture. Each must be reaped by waitForExit before the next start
// overwrites pid_, and each start empties the log, so a line found belongs to the latest launch.
TEST_F(WexloBarProcess, BadEnvironmentGivesOneClearLine) {
    // An unreadable scene: nothing can run, so the process says why and exits.
    start({"WEXLO_AUDIO_BACKEND=simulated", "WEXLO_SIMULATED_SCENE=" + (root_ / "missing.json").string()});
    EXPECT_EQ(waitForExit(std::chrono::seconds(10)), 1);
    EXPECT_NE(readText(log()).find("wexlo-bar: The simulated scene " + (root_ / "missing.json").string() +
                                   " could not be loaded:"),
              std::string::npos)
        << readText(log());

    // An unusable model where the installed program looks first, and a measurement path that
    // cannot be created: one line each, and it runs on.
    std::ofstream(root_ / "prefix/share/wexlo/DeepFilterNet3_onnx.tar.gz") << "not an archive";
    // The scene itself is valid here, so the pipeline failure awaited below cannot come from
    // loading it.
    const fs::path scene = writeScene();
    // The proc file system refuses new directories even to root, so this path fails whoever runs
    // the test.
    start({"WEXLO_AUDIO_BACKEND=simulated", "WEXLO_SIMULATED_SCENE=" + scene.string(),
           "WEXLO_MEASUREMENT_DIR=/proc/wexlo-cannot-create"});
    ASSERT_TRUE(eventually([&] { return readText(log()).find("pipeline start failed") != std::string::npos; }))
        << readText(log());
    // Here -1 is the wanted result: the process outlived the 300 ms, and pid_ is kept for the
    // SIGINT below.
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

// The model is installed so that the missing server is what keeps the routes from running.
TEST_F(WexloBarProcess, WithoutAPipeWireServerItSaysSoOnceAndRunsOn) {
    // The real backend by default; the runtime directory holds no server socket.
    installTestModel();
    // Even with an empty list, start sets XDG_RUNTIME_DIR to the test's own root and passes on
    // nothing from the caller's environment. A PipeWire server on the host is therefore not found
    // through its usual runtime directory.
    start({});
    ASSERT_TRUE(eventually([&] {
        return readText(log()).find("wexlo-bar: no audio server yet (") != std::string::npos;
    })) << readText(log());
    // Gives the process half a second in which it could give up after reporting the missing
    // server, before checking that it is still there.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(waitForExit(std::chrono::milliseconds(10)), -1) << "still running\n" << readText(log());
    ::kill(pid_, SIGINT);
    EXPECT_EQ(waitForExit(std::chrono::seconds(5)), 0) << readText(log());
    const std::string lines = readText(log());
    EXPECT_NE(
        lines.find("no PipeWire server reachable at " + (root_ / "pipewire-0").string() + ": there is no socket there"),
        std::string::npos)
        << "names the missing socket plainly: " << lines;
    EXPECT_EQ(lines.find("virtual devices shown"), std::string::npos) << "nothing to show without a server: " << lines;
    EXPECT_NE(lines.find("wexlo-bar: send: not running: "), std::string::npos) << lines;
}

// A FIFO without a writer blocks a plain open for reading, so a process that opened its settings
// that way would hang. The first launch shows that startup gets past it, the second that a SIGTERM
// sent around the settings warning still ends in a full stop. No model is installed, so the waits
// look for the virtual devices and the warning, not for running routes.
TEST_F(WexloBarProcess, ASettingsFifoNeitherHoldsTheStartNorTheStopAndAStraySigusr1EndsNothing) {
    // Must lie under the config directory that start passes as XDG_CONFIG_HOME, and must exist
    // before the launch.
    const fs::path settings = root_ / "config/jp.orvane7.wexlo/settings.json";
    fs::create_directories(settings.parent_path());
    ASSERT_EQ(::mkfifo(settings.c_str(), 0600), 0);
    const fs::path scene = writeScene();
    const std::string warning = "warning: settings " + settings.string() + " is not a regular file";

    start({"WEXLO_AUDIO_BACKEND=simulated", "WEXLO_SIMULATED_SCENE=" + scene.string()});
    ASSERT_TRUE(eventually([&] { return readText(log()).find("virtual devices shown") != std::string::npos; }))
        << readText(log());
    // The default action of SIGUSR1 ends a process, and no measurement directory is set in this
    // launch, so surviving shows the signal is dealt with even then. Pending signals of one kind
    // can merge, so three sent need not mean three handled.
    for (int i = 0; i < 3; ++i) ::kill(pid_, SIGUSR1);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(waitForExit(std::chrono::milliseconds(10)), -1) << "still running\n" << readText(log());
    ::kill(pid_, SIGTERM);
    EXPECT_EQ(waitForExit(std::chrono::seconds(5)), 0) << readText(log());
    EXPECT_NE(readText(log()).find(warning), std::string::npos) << readText(log());

    // A stop asked for while the settings are read waits for the handlers and runs in order.
    start({"WEXLO_AUDIO_BACKEND=simulated", "WEXLO_SIMULATED_SCENE=" + scene.string()});
    // The log was emptied by the second start, so this warning is from the new process and marks
    // the moment to send the stop.
    ASSERT_TRUE(eventually([&] { return readText(log()).find(warning) != std::string::npos; })) << readText(log());
    ::kill(pid_, SIGTERM);
    EXPECT_EQ(waitForExit(std::chrono::seconds(10)), 0) << readText(log());
    // An exit status of 0 alone would not show that the devices were taken down; this line does.
    EXPECT_NE(readText(log()).find("virtual devices hidden"), std::string::npos) << readText(log());
    // symlink_status examines the path without opening it, so the check cannot block on the FIFO.
    // It shows that neither run replaced it with a regular file.
    EXPECT_TRUE(fs::is_fifo(fs::symlink_status(settings)));
}

}  // namespace
