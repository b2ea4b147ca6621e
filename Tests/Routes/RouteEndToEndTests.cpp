#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>

#include "../AudioHAL/IOProbes.h"
#include "../Pipeline/EndToEndSupport.h"
#include "NCCore/Pipeline/LatencyEstimate.h"
#include "NCCore/Pipeline/RecvPipeline.h"
#include "NCCore/Pipeline/SendPipeline.h"
#include "NCBarKit/Logging/CapturingLogSink.h"
#include "RouteEndToEndSupport.h"

namespace wexlo {
namespace {

using namespace std::chrono_literals;
using hal::SimulatedAudioSystem;
using testing::spinUntil;
using testing::steadyNanoseconds;

const std::string kSmallModel = std::string(WEXLO_SOURCE_ROOT) + "/Tests/fixtures/korvel/dfn3_small.tar.gz";
const hal::SimulatedDeviceSpec kMic{"usb-mic", "USB Mic", 1, 0, 48000.0, 480};
const hal::SimulatedDeviceSpec kHeadset{"headset", "Headset", 1, 2, 44100.0, 441};

bool logged(const std::vector<std::string>& log, const std::string& line) {
    return std::find(log.begin(), log.end(), line) != log.end();
}

// The diagnostic log, for failure messages.
std::string joined(const std::vector<std::string>& log) {
    std::string text = "\nlog:";
    for (const std::string& line : log) text += "\n  " + line;
    return text;
}

// The simulated audio server running in real time with the driver, and the main thread.
struct Server {
    Server()
        : system(std::make_shared<SimulatedAudioSystem>(SimulatedAudioSystem::Clocking::realtime)), scoped(system) {
        testing::ensureMainThread();
        system->installDriver();
    }
    std::shared_ptr<SimulatedAudioSystem> system;
    hal::ScopedBackend scoped;
};

// A send route with a fixed choice of the USB microphone, and a meeting app on "Wexlo Mic".
struct SendScenario : Server {
    explicit SendScenario(EngineKind engine) {
        system->addDevice(kMic);
        system->setInputSource(kMic.uid, testing::voiceLikeTone());
        defaults->setString("send.inputSelectionPolicy", "fixed");
        defaults->setString("send.inputUID", kMic.uid);
        send = std::make_unique<SendController>(testing::quickRecovery<SendController>(defaults, log));
        send->setEngine(engine);
        EXPECT_EQ(listener.start(system->deviceID("WexloMic_UID")), hal::kNoError);
    }
    ~SendScenario() { send->stop(); }

    std::shared_ptr<InMemorySettingsStore> defaults = std::make_shared<InMemorySettingsStore>();
    std::vector<std::string> log;
    testing::SoundWatch atWexloMic;
    testing::MicListener listener{system, atWexloMic};
    std::unique_ptr<SendController> send;
};

TEST(RouteEndToEnd, UnpluggedMicrophoneComesBackUnderANewIDAndAudioReachesWexloMicAgain) {
    SendScenario scenario(EngineKind::rnnoise);
    SendController& send = *scenario.send;
    send.startIfNeeded();
    ASSERT_TRUE(send.isRunning()) << send.statusValue().toStdString();
    ASSERT_TRUE(spinUntil([&] { return scenario.atWexloMic.soundFrames() > 4800; }, 3s)) << joined(scenario.log);
    const hal::ObjectID firstID = scenario.system->deviceID(kMic.uid);

    scenario.system->removeDevice(kMic.uid);
    ASSERT_TRUE(spinUntil([&] { return send.isRecovering(); }, 3s)) << joined(scenario.log);
    EXPECT_FALSE(send.isRunning());
    EXPECT_EQ(send.status(),
              "Stopped due to a device error: Device \"USB Mic\" disappeared while running (unplugged?). It resumes "
              "automatically when the device is reconnected. Selecting another device resumes immediately.");
    EXPECT_TRUE(logged(scenario.log, "episode 1 began: disappeared"));
    // Nothing is retried while the microphone is away.
    const int64_t generation = send.pipelineGeneration();
    spinUntil([] { return false; }, 300ms);
    EXPECT_EQ(send.pipelineGeneration(), generation) << joined(scenario.log);
    EXPECT_EQ(send.episode()->phase, RecoveryEpisode::Phase::waiting);

    const int64_t replugged = steadyNanoseconds();
    scenario.system->addDevice(kMic);
    scenario.system->setInputSource(kMic.uid, testing::voiceLikeTone());
    ASSERT_NE(scenario.system->deviceID(kMic.uid), firstID);
    ASSERT_TRUE(spinUntil([&] { return send.isRunning(); }, 3s))
        << send.statusValue().toStdString() << joined(scenario.log);
    ASSERT_TRUE(spinUntil([&] { return !send.isRecovering(); }, 3s)) << joined(scenario.log);
    EXPECT_TRUE(logged(scenario.log, "episode 1 settled (attempts: 1)")) << joined(scenario.log);
    EXPECT_EQ(send.autoRebuildCount(), 1);
    const RuntimePipelineSnapshot snapshot = send.runtimeSnapshot();
    ASSERT_TRUE(snapshot.stats.has_value());
    EXPECT_EQ(snapshot.stats->autoRebuilds, 1);
    EXPECT_EQ(snapshot.actual->inputDeviceUID, kMic.uid);
    EXPECT_TRUE(spinUntil([&] { return scenario.atWexloMic.soundSince(replugged); }, 3s)) << joined(scenario.log);
}

TEST(RouteEndToEnd, AMicrophoneRateChangeRebuildsTheRouteAtTheNewRate) {
    SendScenario scenario(EngineKind::passthrough);
    SendController& send = *scenario.send;
    send.startIfNeeded();
    ASSERT_TRUE(send.isRunning());
    ASSERT_EQ(send.runtimeSnapshot().actual->inputConfiguredSampleRate, 48000.0);

    const int64_t changed = steadyNanoseconds();
    scenario.system->setNominalSampleRate(kMic.uid, 44100.0);
    ASSERT_TRUE(spinUntil(
        [&] {
            const auto snapshot = send.runtimeSnapshot();
            return snapshot.actual && snapshot.actual->inputConfiguredSampleRate == 44100.0 && !snapshot.isRecovering;
        },
        3s))
        << send.statusValue().toStdString();
    EXPECT_EQ(send.rateChangeCount(), 1);
    EXPECT_EQ(send.runtimeSnapshot().stats->rateChanges, 1);
    EXPECT_TRUE(logged(scenario.log, "episode 1 began: sampleRateChanged"));
    EXPECT_TRUE(spinUntil([&] { return scenario.atWexloMic.soundSince(changed); }, 3s));
}

TEST(RouteEndToEnd, AFollowingRouteMovesWithTheDefaultInputAndStaysPutOnAVirtualOne) {
    Server server;
    server.system->addDevice({"mic-a", "Mic A", 1, 0, 48000.0, 480});
    server.system->addDevice({"mic-b", "Mic B", 1, 0, 48000.0, 480});
    server.system->setDefaultDevice(hal::kScopeInput, "mic-a");
    auto defaults = std::make_shared<InMemorySettingsStore>();
    defaults->setString("send.inputSelectionPolicy", "followSystemDefault");
    std::vector<std::string> log;
    SendController send(testing::quickRecovery<SendController>(defaults, log));
    send.setEngine(EngineKind::passthrough);
    send.startIfNeeded();
    ASSERT_TRUE(send.isFollowMonitorArmed());
    ASSERT_TRUE(send.isRunning());
    EXPECT_EQ(send.runtimeSnapshot().actual->inputDeviceUID, "mic-a");

    server.system->setDefaultDevice(hal::kScopeInput, "mic-b");
    ASSERT_TRUE(
        spinUntil([&] { return send.isRunning() && send.runtimeSnapshot().actual->inputDeviceUID == "mic-b"; }, 3s));
    EXPECT_EQ(send.selectedInputUID(), "mic-b");

    const int64_t generation = send.pipelineGeneration();
    server.system->setDefaultDevice(hal::kScopeInput, "WexloMic_UID");
    ASSERT_TRUE(spinUntil([&] { return send.followCaption().has_value(); }, 3s));
    EXPECT_EQ(send.followCaption(), "Still using \"Mic B\" \u2014 the system default is a Wexlo virtual device.");
    EXPECT_EQ(send.status(), std::nullopt);
    EXPECT_TRUE(send.isRunning());
    EXPECT_EQ(send.pipelineGeneration(), generation);
    send.stop();
}

// The controllers as the application creates them: the system's own collaborators around the
// settings, following the default output after the first start's migration, logging to "recv".
TEST(RouteEndToEnd, TheSystemsOwnCollaboratorsRunBothRoutes) {
    Server server;
    server.system->addDevice(kMic);
    server.system->addDevice(kHeadset);
    server.system->setDefaultDevice(hal::kScopeInput, kMic.uid);
    server.system->setDefaultDevice(hal::kScopeOutput, kHeadset.uid);
    auto sink = std::make_shared<CapturingLogSink>();
    auto previous = LogSink::replaceStandard(sink);
    auto defaults = std::make_shared<InMemorySettingsStore>();
    {
        SendController send(defaults);
        RecvController recv(defaults);
        EXPECT_EQ(recv.selectionPolicy(), DeviceSelectionPolicy::followSystemDefault);
        send.setEngine(EngineKind::passthrough);
        recv.setEngine(EngineKind::passthrough);
        send.startIfNeeded();
        recv.startIfNeeded();
        EXPECT_TRUE(send.isRunning()) << send.statusValue().toStdString();
        ASSERT_TRUE(recv.isRunning()) << recv.statusValue().toStdString();
        EXPECT_EQ(recv.selectedOutputUID(), kHeadset.uid);
        EXPECT_TRUE(recv.latencyText().has_value());
        send.stop();
        recv.stop();
    }
    LogSink::replaceStandard(previous);
    const std::string started = "pipeline started: device-id " + std::to_string(server.system->deviceID(kHeadset.uid)) +
                                ", native-rate 44100 Hz, engine passthrough, bypass false";
    EXPECT_EQ(sink->messages(LogCategory::recv), (std::vector<std::string>{started, "pipeline stopped"}));
    EXPECT_EQ(sink->messages(LogCategory::send).size(), 2u);
}

TEST(RouteEndToEnd, ReceiveRouteOnA44kHzHeadsetPublishesItsLatencyAndRecoversFromRateChangeAndUnplug) {
    Server server;
    auto& system = *server.system;
    system.addDevice(kHeadset);
    testing::SoundWatch atHeadset;
    system.setOutputSink(kHeadset.uid, std::make_shared<testing::SoundSink>(atHeadset));
    hal::testing::PlaybackProbe meetingApp(server.system, testing::meetingTone(48000 * 20));
    ASSERT_EQ(meetingApp.configure(system.deviceID("WexloSpeaker_UID")), hal::kNoError);
    ASSERT_EQ(meetingApp.unit->start(), hal::kNoError);

    auto defaults = std::make_shared<InMemorySettingsStore>();
    defaults->setString("recv.outputSelectionPolicy", "fixed");
    defaults->setString("recv.outputUID", kHeadset.uid);
    std::vector<std::string> log;
    auto dependencies = testing::quickRecovery<RecvController>(defaults, log);
    dependencies.pipelineFactory = [](RecvPipelineConfig config) -> std::unique_ptr<Pipeline> {
        config.dfn3ModelPath = kSmallModel;  // the generated test archive
        return std::make_unique<RecvPipeline>(config);
    };
    RecvController recv(dependencies);
    recv.setEngine(EngineKind::dfn3);
    recv.startIfNeeded();
    ASSERT_TRUE(recv.isRunning()) << recv.statusValue().toStdString();
    ASSERT_TRUE(spinUntil([&] { return atHeadset.soundFrames() > 4410; }, 3s));

    // The text follows the priming target at the next statistics poll when an underrun raised it.
    auto expectedLatencyText = [&] {
        const auto actual = *recv.runtimeSnapshot().actual;
        const LatencyEstimate estimate(actual.engineLatencySamples, actual.primingSamples,
                                       actual.inputDeviceBufferFrames, actual.outputDeviceBufferFrames,
                                       actual.usesProcessingThread, actual.inputConfiguredSampleRate,
                                       actual.outputConfiguredSampleRate, actual.converterLatencyMilliseconds);
        char text[64];
        std::snprintf(text, sizeof text, "Added latency ~%.0f ms (estimated)", estimate.totalMs());
        return std::string(text);
    };
    EXPECT_EQ(recv.runtimeSnapshot().actual->outputConfiguredSampleRate, 44100.0);
    EXPECT_TRUE(spinUntil([&] { return recv.latencyText() == expectedLatencyText(); }, 3s))
        << recv.latencyText().value_or("none") << " against " << expectedLatencyText();

    const int64_t changed = steadyNanoseconds();
    system.setNominalSampleRate(kHeadset.uid, 48000.0);
    ASSERT_TRUE(spinUntil(
        [&] {
            const auto snapshot = recv.runtimeSnapshot();
            return snapshot.actual && snapshot.actual->outputConfiguredSampleRate == 48000.0 && !snapshot.isRecovering;
        },
        3s))
        << recv.statusValue().toStdString();
    EXPECT_EQ(recv.rateChangeCount(), 1);
    EXPECT_TRUE(spinUntil([&] { return recv.latencyText() == expectedLatencyText(); }, 3s))
        << recv.latencyText().value_or("none") << " against " << expectedLatencyText();
    EXPECT_TRUE(spinUntil([&] { return atHeadset.soundSince(changed); }, 3s));

    system.removeDevice(kHeadset.uid);
    ASSERT_TRUE(spinUntil([&] { return recv.isRecovering() && !recv.isRunning(); }, 3s));
    EXPECT_EQ(recv.latencyText(), std::nullopt);
    const int64_t replugged = steadyNanoseconds();
    system.addDevice(kHeadset);
    system.setOutputSink(kHeadset.uid, std::make_shared<testing::SoundSink>(atHeadset));
    ASSERT_TRUE(spinUntil([&] { return recv.isRunning() && !recv.isRecovering(); }, 3s))
        << recv.statusValue().toStdString();
    EXPECT_EQ(recv.autoRebuildCount(), 2);
    EXPECT_EQ(recv.runtimeSnapshot().stats->autoRebuilds, 2);
    EXPECT_TRUE(spinUntil([&] { return recv.latencyText() == expectedLatencyText(); }, 3s))
        << recv.latencyText().value_or("none") << " against " << expectedLatencyText();
    EXPECT_TRUE(spinUntil([&] { return atHeadset.soundSince(replugged); }, 3s));
    recv.stop();
}

}  // namespace
}  // namespace wexlo
