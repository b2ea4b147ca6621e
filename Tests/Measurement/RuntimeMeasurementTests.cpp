#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <dirent.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "NCBarKit/Measurement/MeasurementError.h"
#include "NCBarKit/Measurement/RuntimeMeasurement.h"
#include "NCBarKit/Measurement/RuntimeMeasurementFile.h"
#include "QtTestApplication.h"

namespace wexlo {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

class MeasurementTest : public ::testing::Test {
protected:
    void SetUp() override {
        test::ensureQtApplication();
        char pattern[] = "/tmp/wexlo-measurement-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        root_ = pattern;
    }
    void TearDown() override { fs::remove_all(root_); }

    std::string fresh(const char* name = "m") const { return (root_ / name).string(); }

    static std::set<std::string> entries(const std::string& dir) {
        std::set<std::string> names;
        for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
        return names;
    }
    static json readSnapshot(const std::string& dir) {
        std::ifstream in(dir + "/snapshot.json");
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        return json::parse(text);
    }
    static std::string readText(const std::string& path) {
        std::ifstream in(path);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }

    static RuntimeMeasurementState stoppedRoutes() {
        RuntimeMeasurementState state;
        state.mode = "performance";
        state.processingDeadlineMs = 2.0;
        state.send.desired = {"dfn3", true, std::nullopt, "fixed"};
        state.recv.desired = {"rnnoise", false, std::string("phones"), "followSystemDefault"};
        return state;
    }

    fs::path root_;
};

TEST_F(MeasurementTest, RefusesPathsThatAreNotAbsoluteAndNew) {
    const std::string_view withNul("/tmp/a\0b", 8);
    for (std::string_view path :
         {std::string_view("relative/dir"), std::string_view("/tmp/dir/"), withNul, std::string_view("")}) {
        try {
            RuntimeMeasurementFile file(path);
            ADD_FAILURE() << "accepted " << path;
        } catch (const MeasurementError& error) {
            EXPECT_EQ(error.errorCase(), MeasurementError::Case::invalid);
            EXPECT_STREQ(error.what(), "measurement directory must be an absolute new path");
        }
    }
}

TEST_F(MeasurementTest, RefusesAnExistingDirectoryOrALinkToOne) {
    const std::string existing = fresh("existing");
    const std::string link = fresh("link");
    fs::create_directory(existing);
    fs::create_directory_symlink(existing, link);
    for (const auto& path : {existing, link}) {
        try {
            RuntimeMeasurementFile file(path);
            ADD_FAILURE() << "accepted " << path;
        } catch (const MeasurementError& error) {
            EXPECT_EQ(error.errorCase(), MeasurementError::Case::system);
            EXPECT_EQ(error.errnoValue(), EEXIST);
            EXPECT_EQ(std::string(error.what()), "create measurement directory (must not exist): errno " +
                                                     std::to_string(EEXIST) + " (File exists)");
        }
    }
}

TEST_F(MeasurementTest, RefusesADirectoryWhoseModeIsNotPrivate) {
    // A umask that strips the owner's bits leaves the new directory at mode 0000.
    const mode_t previous = ::umask(0777);
    try {
        RuntimeMeasurementFile file(fresh());
        ADD_FAILURE() << "accepted a directory of mode 0000";
    } catch (const MeasurementError& error) {
        EXPECT_STREQ(error.what(), "measurement directory owner or mode mismatch");
    }
    ::umask(previous);
}

TEST_F(MeasurementTest, PublishReplacesTheSnapshotAndLeavesNoTemporaryFile) {
    const std::string dir = fresh();
    RuntimeMeasurementFile file(dir);
    struct stat st {};
    ASSERT_EQ(::stat(dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);

    file.publish("{\"a\":1}");
    file.publish("{\"a\":2}");
    EXPECT_EQ(entries(dir), std::set<std::string>{"snapshot.json"});
    EXPECT_EQ(readText(dir + "/snapshot.json"), "{\"a\":2}");
}

TEST_F(MeasurementTest, WithoutAMeasurementSigusr1IsIgnoredAsSiginfoWouldBe) {
    // A fresh process for each case: one that ran a measurement before already has a handler.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const std::map<std::string, std::string> environments[] = {
        {{"HOME", "/root"}}, {{"WEXLO_MEASUREMENT_DIR", root_.string()}},  // refused: it exists
    };
    for (const auto& environment : environments) {
        SCOPED_TRACE(environment.begin()->second);
        EXPECT_EXIT(
            {
                try {
                    RuntimeMeasurement::startIfRequested(environment, [] { return RuntimeMeasurementState{}; });
                } catch (const MeasurementError&) {
                }
                ::raise(SIGUSR1);
                ::raise(SIGUSR1);
                std::_Exit(7);
            },
            ::testing::ExitedWithCode(7), "");
    }
    const auto measurement = RuntimeMeasurement::startIfRequested({{"HOME", "/root"}}, [] {
        ADD_FAILURE() << "captured without measurement";
        return RuntimeMeasurementState{};
    });
    EXPECT_EQ(measurement, nullptr);
    EXPECT_TRUE(entries(root_.string()).empty());
}

TEST_F(MeasurementTest, HandshakeThenOneSnapshotPerSignal) {
    const std::string dir = fresh();
    int captures = 0;
    auto measurement = RuntimeMeasurement::startIfRequested({{"WEXLO_MEASUREMENT_DIR", dir}}, [&] {
        ++captures;
        return stoppedRoutes();
    });
    ASSERT_NE(measurement, nullptr);
    EXPECT_EQ(entries(dir), std::set<std::string>{"snapshot.json"});
    const std::string handshakeText = readText(dir + "/snapshot.json");
    json snapshot = json::parse(handshakeText);
    EXPECT_EQ(snapshot.dump(), handshakeText) << "keys sorted, no whitespace";
    EXPECT_EQ(snapshot["sequence"], 0);
    EXPECT_EQ(snapshot["schema"], 1);
    EXPECT_EQ(snapshot["clock"], "CLOCK_MONOTONIC_RAW");
    EXPECT_EQ(snapshot["pid"], ::getpid());
    EXPECT_GT(snapshot["processStartAbstime"].get<uint64_t>(), 0u);
    EXPECT_EQ(snapshot["mode"], "performance");
    EXPECT_EQ(snapshot["processingDeadlineMs"], 2.0);
    EXPECT_EQ(snapshot["build"]["bundleIdentifier"], "jp.orvane7.wexlo");
    EXPECT_EQ(snapshot["build"]["version"], "1.0.0");
    EXPECT_EQ(snapshot["build"]["buildNumber"], "1");
    EXPECT_EQ(snapshot["build"]["executablePath"], fs::canonical("/proc/self/exe").string());
    for (const char* route : {"send", "recv"}) {
        EXPECT_TRUE(snapshot[route]["actual"].is_null()) << route;
        EXPECT_TRUE(snapshot[route]["stats"].is_null()) << route;
        for (const char* key :
             {"stateRevision", "pipelineGeneration", "isRunning", "isRecovering", "maintenanceStopped", "desired"}) {
            EXPECT_TRUE(snapshot[route].contains(key)) << route << "." << key;
        }
    }
    EXPECT_TRUE(snapshot["send"]["desired"]["selectedDeviceUID"].is_null());
    EXPECT_EQ(snapshot["recv"]["desired"]["selectedDeviceUID"], "phones");
    EXPECT_EQ(snapshot["ui"],
              (json{{"managementMenuVisible", false}, {"popoverVisible", false}, {"visibilityRevision", 0}}));

    // The digest of the executable, computed by an independent tool.
    FILE* pipe = ::popen(("sha256sum '" + snapshot["build"]["executablePath"].get<std::string>() + "'").c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    char digest[65] = {};
    ASSERT_EQ(std::fread(digest, 1, 64, pipe), 64u);
    ::pclose(pipe);
    EXPECT_EQ(snapshot["build"]["executableFileSHA256AtStartup"], digest);

    const std::string session = snapshot["sessionID"];
    for (uint64_t expected = 1; expected <= 3; ++expected) {
        ::raise(SIGUSR1);
        ASSERT_TRUE(test::processEventsUntil([&] { return measurement->sequence() == expected + 1; }));
        snapshot = readSnapshot(dir);
        EXPECT_EQ(snapshot["sequence"], expected);
        EXPECT_EQ(snapshot["sessionID"], session);
        EXPECT_GE(snapshot["capturedEndNs"].get<uint64_t>(), snapshot["capturedBeginNs"].get<uint64_t>());
        EXPECT_EQ(entries(dir), std::set<std::string>{"snapshot.json"});
    }
    EXPECT_EQ(captures, 4);
    measurement.reset();
    ::raise(SIGUSR1);  // ignored once the measurement is gone
}

TEST_F(MeasurementTest, ARouteWithAPipelineWritesItsActualStateAndCounters) {
    const std::string dir = fresh();
    RuntimeMeasurementState state = stoppedRoutes();
    state.send.isRunning = true;
    RuntimePipelineSnapshot::Actual actual;
    actual.engine = "rnnoise";
    actual.engineName = "RNNoise";
    actual.inputDeviceUID = "desk-mic";
    actual.outputDeviceUID = "WexloAppIO";
    actual.inputConfiguredSampleRate = 44100;
    actual.outputConfiguredSampleRate = 48000;
    actual.outputDeviceBufferFrames = 480;
    actual.primingSamples = 704;
    state.send.actual = actual;
    RuntimePipelineSnapshot::Stats stats;
    stats.renderFrames = 96000;
    stats.underruns = 2;
    stats.lostCycles = 3;
    stats.graphXruns = 4;
    state.send.stats = stats;
    RuntimeMeasurement measurement(
        dir, [&] { return state; }, RuntimeMeasurementBuild::current());
    measurement.publish();
    const json send = readSnapshot(dir)["send"];
    EXPECT_TRUE(send["actual"]["processingThreadID"].is_null());
    EXPECT_TRUE(send["actual"]["inputDeviceBufferFrames"].is_null());
    EXPECT_EQ(send["actual"]["outputDeviceBufferFrames"], 480);
    EXPECT_EQ(send["actual"]["inputConfiguredSampleRate"], 44100.0);
    EXPECT_EQ(send["stats"]["renderFrames"], 96000);
    EXPECT_EQ(send["stats"]["underruns"], 2);
    EXPECT_EQ(send["stats"]["lostCycles"], 3);
    EXPECT_EQ(send["stats"]["graphXruns"], 4);
    EXPECT_EQ(send["stats"].size(), 15u);
    EXPECT_EQ(send["actual"]["primingSamples"], 704);
    EXPECT_EQ(send["actual"].size(), 14u);
}

TEST_F(MeasurementTest, AFailedHandshakeStopsWatchingAFailedSnapshotDoesNot) {
    const std::string dir = fresh();
    int call = 0;
    // The directory vanishes under the open descriptor: creating the snapshot fails.
    auto removeDirectory = [&] {
        std::remove((dir + "/snapshot.json").c_str());
        ::rmdir(dir.c_str());
    };
    testing::internal::CaptureStderr();
    auto failing = RuntimeMeasurement::startIfRequested({{"WEXLO_MEASUREMENT_DIR", dir}}, [&] {
        ++call;
        removeDirectory();
        return stoppedRoutes();
    });
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "measurement handshake failed: create snapshot: errno " +
                                                          std::to_string(ENOENT) + " (No such file or directory)\n");
    ASSERT_NE(failing, nullptr);
    EXPECT_FALSE(failing->isWatching());
    EXPECT_EQ(failing->sequence(), 0u);
    failing.reset();

    const std::string second = fresh("second");
    bool breakNext = false;
    auto measurement = RuntimeMeasurement::startIfRequested({{"WEXLO_MEASUREMENT_DIR", second}}, [&] {
        if (breakNext) {
            std::remove((second + "/snapshot.json").c_str());
            ::rmdir(second.c_str());
        }
        return stoppedRoutes();
    });
    ASSERT_EQ(measurement->sequence(), 1u);
    breakNext = true;
    testing::internal::CaptureStderr();
    ::raise(SIGUSR1);
    test::processEventsUntil([] { return false; }, std::chrono::milliseconds(100));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "measurement snapshot failed: create snapshot: errno " +
                                                          std::to_string(ENOENT) + " (No such file or directory)\n");
    EXPECT_TRUE(measurement->isWatching());
    EXPECT_EQ(measurement->sequence(), 1u);
}

}  // namespace
}  // namespace wexlo
