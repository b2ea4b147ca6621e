// Both routes as the application runs them (controllers, real pipelines, the Qt main loop) while
// the server around them goes away and comes back: they must carry audio again by themselves.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "../Measurement/QtTestApplication.h"
#include "NCBarKit/Routes/RecvController.h"
#include "NCBarKit/Routes/SendController.h"
#include "NCBarKit/Settings/InMemorySettingsStore.h"
#include "PrivatePipeWire.h"

namespace wexlo {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Checks that the send and receive routes recover from disturbances, in time and without leaking.
// The fixture starts a passthrough controller for each route on one in-memory settings store and
// waits until both carry audio. Each test then hands disturb a way of breaking the server, the
// session manager or the microphone; disturb repeats it, times the return of both routes and takes
// a resource baseline after the first round. The tests finish by printing the times and comparing
// descriptors and memory with that baseline. Waits on a controller go through the Qt event loop.
constexpr auto kBackWithin = 3s;
constexpr int64_t kCarryingFrames = 20;  // 200 ms of audio through the route

// The iterator's own descriptor is counted too; that cancels out, since counts are only compared
// with each other.
size_t openDescriptors() {
    size_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++count;
    return count;
}

// The second field of statm is the resident size in pages: 25600 pages of 4096 bytes give 100 MB.
// A file that can't be opened or parsed gives 0.
double residentMegabytes() {
    long pages = 0;
    long resident = 0;
    if (FILE* statm = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(statm, "%ld %ld", &pages, &resident) != 2) resident = 0;
        std::fclose(statm);
    }
    return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

// A route counts as carrying audio once a pipeline of `generation` or a later one runs and its
// frame counter moved by 200 ms from when this began to look (a pipeline that lost its server
// counts nothing more, so the old one cannot pass for the new).
bool carriesAudio(const RouteController& route, int64_t fromGeneration, std::chrono::milliseconds timeout) {
    // No pipeline matches -1 at first, so the first usable snapshot sets the baseline.
    int64_t generation = -1;
    int64_t firstFrames = 0;
    return test::processEventsUntil(
        [&] {
            const RuntimePipelineSnapshot snapshot = route.runtimeSnapshot();
            if (!snapshot.isRunning || !snapshot.stats || snapshot.pipelineGeneration < fromGeneration) return false;
            // A newer pipeline appearing during the wait starts the count afresh, so frames of two
            // pipelines are never added up. If the first look finds 500 rendered frames, the route
            // passes at 520.
            if (snapshot.pipelineGeneration != generation) {
                generation = snapshot.pipelineGeneration;
                firstFrames = snapshot.stats->renderFrames;
            }
            return snapshot.stats->renderFrames >= firstFrames + kCarryingFrames;
        },
        timeout);
}

class PipeWireRestarts : public testing::PipeWireSuite {
protected:
    static void SetUpTestSuite() {
        test::ensureQtApplication();
        PipeWireSuite::SetUpTestSuite();
    }

    void SetUp() override {
        PipeWireSuite::SetUp();
        // A fatal failure in the base SetUp only returns from that function, so it has to be
        // checked here before building on it.
        if (HasFatalFailure()) return;
        defaults->setString("send.inputSelectionPolicy", "fixed");
        defaults->setString("send.inputUID", "wexlo-test-mic");
        defaults->setStringArray("send.inputHistory", {"wexlo-test-mic"});
        defaults->setString("recv.outputSelectionPolicy", "fixed");
        defaults->setString("recv.outputUID", "wexlo-test-headphones");
        defaults->setStringArray("recv.outputHistory", {"wexlo-test-headphones"});
        send = std::make_unique<SendController>(defaults);
        recv = std::make_unique<RecvController>(defaults);
        send->setEngine(EngineKind::passthrough);
        recv->setEngine(EngineKind::passthrough);
        send->startIfNeeded();
        recv->startIfNeeded();
        ASSERT_TRUE(carriesAudio(*send, 1, 10s)) << send->statusValue().toStdString();
        ASSERT_TRUE(carriesAudio(*recv, 1, 10s)) << recv->statusValue().toStdString();
    }
    // GoogleTest runs this even when SetUp gave up early, hence the null checks.
    void TearDown() override {
        if (send) send->stop();
        if (recv) recv->stop();
        send.reset();
        recv.reset();
        // The condition never holds, so this simply runs the event loop for 200 ms after the
        // controllers are gone.
        test::processEventsUntil([] { return false; }, 200ms);
    }

    // Disturbs the server `times` times; after each, both routes must carry audio again without
    // anyone touching them, and have settled before the next. Returns the seconds each took.
    std::vector<double> disturb(int times, const std::function<bool()>& disturbance) {
        std::vector<double> seconds;
        for (int i = 0; i < times; ++i) {
            // Read before the disturbance. A pipeline that survives it keeps its generation and
            // still counts, but must show fresh frames.
            const int64_t sendGeneration = send->pipelineGeneration();
            const int64_t recvGeneration = recv->pipelineGeneration();
            if (!disturbance()) {
                // ASSERT macros can't be used in a function that returns a value, so the failure
                // is added by hand and the rounds so far are returned.
                ADD_FAILURE() << "the disturbance " << i + 1 << " did not complete";
                return seconds;
            }
            // The clock starts once the disturbance has completed, so the restart itself is not
            // counted. The routes are awaited in turn, so the time covers both.
            const auto back = Clock::now();
            const bool sendBack = carriesAudio(*send, sendGeneration, 20s);
            const bool recvBack = carriesAudio(*recv, recvGeneration, 20s);
            const double took = std::chrono::duration<double>(Clock::now() - back).count();
            seconds.push_back(took);
            EXPECT_TRUE(sendBack) << "round " << i + 1 << ": " << send->statusValue().toStdString();
            EXPECT_TRUE(recvBack) << "round " << i + 1 << ": " << recv->statusValue().toStdString();
            // The waits above allow 20 s, well beyond this limit, so a slow return is still
            // measured and reported with its real time.
            EXPECT_LE(took, std::chrono::duration<double>(kBackWithin).count()) << "round " << i + 1;
            // Each round starts from a settled route, as a user's would be.
            EXPECT_TRUE(test::processEventsUntil([&] { return !send->isRecovering() && !recv->isRecovering(); }, 20s));
            // The baseline is taken after one full recovery, so one-time allocations of the first
            // round don't count as growth.
            if (i == 0) {
                firstDescriptors = openDescriptors();
                firstResident = residentMegabytes();
            }
        }
        return seconds;
    }

    static void report(const char* what, std::vector<double> seconds) {
        // Without a completed round there is no median or last element to read.
        if (seconds.empty()) return;
        std::sort(seconds.begin(), seconds.end());
        std::printf("%s: %zu rounds, back after median %.2f s, worst %.2f s\n", what, seconds.size(),
                    seconds[seconds.size() / 2], seconds.back());
    }
    void expectNoGrowth(const char* what) {
        const size_t descriptors = openDescriptors();
        const double resident = residentMegabytes();
        std::printf("%s: after the first round %zu fds, %.1f MB resident; after the last %zu fds, %.1f MB\n", what,
                    firstDescriptors, firstResident, descriptors, resident);
        // The slack is for the whole run, not per round: over the nine rounds after the baseline,
        // one leaked descriptor a round would exceed 4.
        EXPECT_LE(descriptors, firstDescriptors + 4);
        EXPECT_LE(resident, firstResident + 8.0);
    }

    std::shared_ptr<InMemorySettingsStore> defaults = std::make_shared<InMemorySettingsStore>();
    std::unique_ptr<SendController> send;
    std::unique_ptr<RecvController> recv;
    size_t firstDescriptors = 0;
    double firstResident = 0.0;
};

TEST_F(PipeWireRestarts, BothRoutesComeBackAfterEveryServerRestart) {
    report("server restart", disturb(10, [] { return testing::restartPrivatePipeWire(); }));
    expectNoGrowth("server restart");
}

// A round counts as disturbed only if the script exits with status 0.
TEST_F(PipeWireRestarts, BothRoutesComeBackAfterEveryWirePlumberRestart) {
    report("wireplumber restart", disturb(10, [] {
               return testing::shell(std::string(WEXLO_SOURCE_ROOT) +
                                     "/scripts/pipewire-session restart-wireplumber '" + testing::pipewireSession() +
                                     "'") == 0;
           }));
    expectNoGrowth("wireplumber restart");
}

TEST_F(PipeWireRestarts, TheSendRouteFollowsItsMicrophoneBackUnderANewNodeID) {
    const int64_t recvGeneration = recv->pipelineGeneration();
    report("microphone returns", disturb(10, [this] {
               // Taken before the node is destroyed, to tell the new node from the old one below.
               const long oldID = testing::nodeID("wexlo-test-mic");
               if (oldID < 0) return false;
               testing::shell("pw-cli destroy " + std::to_string(oldID) + " >/dev/null 2>&1");
               // The controller must notice the loss before the microphone returns; otherwise the
               // round might not test a recovery at all.
               if (!test::processEventsUntil([&] { return send->isRecovering(); }, 5s)) return false;
               testing::createNullNode("wexlo-test-mic", "Test Microphone", "Audio/Source/Virtual", "MONO");
               // This wait sleeps without running Qt events; it ends when the name resolves to a
               // different id, so a lingering old node doesn't pass.
               return testing::eventually([&] {
                   const long id = testing::nodeID("wexlo-test-mic");
                   return id >= 0 && id != oldID;
               });
           }));
    expectNoGrowth("microphone returns");
    // disturb also accepts a replaced receive pipeline, so only this comparison shows that it ran
    // on untouched through the rounds.
    EXPECT_EQ(recv->pipelineGeneration(), recvGeneration) << "the receive route lost nothing";
}

}  // namespace
}  // namespace wexlo
