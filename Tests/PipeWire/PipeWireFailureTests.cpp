/*
 * Breaks running audio routes on a private PipeWire server and checks how they report it and
 * whether new ones work afterwards. Each test starts a route with a FailureLog, waits until frames
 * move, then destroys the microphone, forces another graph rate or restarts the server. The route
 * must report that once; it is then destroyed, and a newly built one has to run without failures.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "Pipeline/FailureLog.h"
#include "NCCore/Devices/DeviceError.h"
#include "NCCore/Devices/DeviceFinder.h"
#include "NCCore/Pipeline/RecvPipeline.h"
#include "NCCore/Pipeline/SendPipeline.h"
#include "PrivatePipeWire.h"

namespace wexlo {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::FailureLog;

class PipeWireRoutes : public testing::PipeWireSuite {};

// Progress is measured from the count at the call: starting at 200, the route must get past 250.
// Frames processed earlier therefore do not count as proof that it runs now.
void expectRunning(const Pipeline& pipeline) {
    const int64_t before = pipeline.stats()->snapshot().framesProcessed;
    EXPECT_TRUE(eventually([&] { return pipeline.stats()->snapshot().framesProcessed > before + 50; }))
        << "no audio moves through the rebuilt route";
}

SendPipelineConfig sendFromStandInMic() {
    SendPipelineConfig config;
    config.input = "wexlo-test-mic";
    config.engine = EngineKind::rnnoise;
    return config;
}

void recreateStandInMic() {
    testing::createNullNode("wexlo-test-mic", "Test Microphone", "Audio/Source/Virtual", "MONO");
    ASSERT_TRUE(eventually([] {
        try {
            // resolveByUID throws while the node is absent, which here only means "not yet", so
            // the exception becomes false and polling goes on.
            return DeviceFinder::resolveByUID("wexlo-test-mic").inputChannels == 1;
        } catch (const DeviceError&) {
            return false;
        }
    }));
}

TEST_F(PipeWireRoutes, DestroyedMicrophoneIsOneDisappearanceAndItsReturnLetsANewRouteRun) {
    // Held by pointer so that the failed route can be destroyed before its microphone is created
    // again.
    auto pipeline = std::make_unique<SendPipeline>(sendFromStandInMic());
    FailureLog failures;
    pipeline->start(failures.handler());
    expectRunning(*pipeline);

    ASSERT_EQ(testing::shell("pw-cli destroy " + std::to_string(testing::nodeID("wexlo-test-mic")) + " >/dev/null"), 0);
    ASSERT_TRUE(failures.waitForFirst());
    // The first failure is already in; the extra half second would let a duplicate report show up
    // before the count is taken.
    std::this_thread::sleep_for(500ms);
    const auto all = failures.all();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].kind, DeviceFailure::Kind::disappeared);
    EXPECT_EQ(all[0].deviceUID, "wexlo-test-mic");
    pipeline.reset();

    recreateStandInMic();
    FailureLog again;
    SendPipeline rebuilt(sendFromStandInMic());
    rebuilt.start(again.handler());
    expectRunning(rebuilt);
    rebuilt.stop();
    // Read after stop, so a failure reported by stopping would be caught as well.
    EXPECT_TRUE(again.all().empty());
}

TEST_F(PipeWireRoutes, ForcedGraphRateIsOneRateChangeAndTheRouteIsRebuiltAtTheNewRate) {
    auto pipeline = std::make_unique<SendPipeline>(sendFromStandInMic());
    FailureLog failures;
    pipeline->start(failures.handler());
    expectRunning(*pipeline);

    ASSERT_EQ(testing::shell("pw-metadata -n settings 0 clock.force-rate 44100 >/dev/null"), 0);
    ASSERT_TRUE(failures.waitForFirst());
    std::this_thread::sleep_for(500ms);
    const auto all = failures.all();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].kind, DeviceFailure::Kind::sampleRateChanged);
    EXPECT_NE(all[0].message.find("changed to 44100 Hz while running; it was configured at 48000 Hz"),
              std::string::npos)
        << all[0].message;
    // The statistics must agree with the single failure reported.
    EXPECT_EQ(pipeline->stats()->snapshot().rateChanges, 1);
    pipeline.reset();

    FailureLog again;
    SendPipeline rebuilt(sendFromStandInMic());
    // A new route takes its rate from the device as it is now, 44100 Hz, where the old one had
    // been configured at 48000 Hz.
    EXPECT_EQ(rebuilt.inputConfiguredSampleRate(), 44100.0);
    rebuilt.start(again.handler());
    expectRunning(rebuilt);
    rebuilt.stop();
    EXPECT_TRUE(again.all().empty());
    // Zero lifts the forced rate. The wait that follows ensures that the graph is really back at
    // 48000 Hz before the test ends.
    ASSERT_EQ(testing::shell("pw-metadata -n settings 0 clock.force-rate 0 >/dev/null"), 0);
    ASSERT_TRUE(eventually([] { return DeviceFinder::resolveByUID("wexlo-test-mic").nominalSampleRate == 48000.0; }));
}

TEST_F(PipeWireRoutes, BothRoutesRecoverAfterTheServerRestarts) {
    auto send = std::make_unique<SendPipeline>(sendFromStandInMic());
    RecvPipelineConfig recvConfig;
    recvConfig.output = "wexlo-test-headphones";
    recvConfig.engine = EngineKind::rnnoise;
    auto recv = std::make_unique<RecvPipeline>(recvConfig);
    // Separate logs show that the one restart is reported once by each route, and not twice by one
    // of them.
    FailureLog sendFailures, recvFailures;
    send->start(sendFailures.handler());
    recv->start(recvFailures.handler());
    expectRunning(*send);

    ASSERT_TRUE(testing::restartPrivatePipeWire());
    ASSERT_TRUE(sendFailures.waitForFirst());
    ASSERT_TRUE(recvFailures.waitForFirst());
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(sendFailures.all().size(), 1u);
    EXPECT_EQ(recvFailures.all().size(), 1u);
    EXPECT_EQ(sendFailures.all()[0].kind, DeviceFailure::Kind::disappeared);
    send.reset();
    recv.reset();

    // The backend reconnects by itself; the devices come back under new IDs.
    ASSERT_TRUE(eventually(
        [] {
            try {
                // Together the two routes need all three devices, and they may return at different
                // moments; one that is still absent throws and the poll repeats.
                return DeviceFinder::resolveByUID("wexlo-test-mic").inputChannels == 1 &&
                       DeviceFinder::resolveByUID("WexloAppIO_UID").inputChannels == 2 &&
                       DeviceFinder::resolveByUID("wexlo-test-headphones").outputChannels == 2;
            } catch (const DeviceError&) {
                return false;
            }
        },
        10s));
    // One log serves both new routes, since a failure from either must fail the final check.
    FailureLog again;
    SendPipeline newSend(sendFromStandInMic());
    RecvPipeline newRecv(recvConfig);
    newSend.start(again.handler());
    newRecv.start(again.handler());
    expectRunning(newSend);
    expectRunning(newRecv);
    newSend.stop();
    newRecv.stop();
    EXPECT_TRUE(again.all().empty());
}

}  // namespace
}  // namespace wexlo
