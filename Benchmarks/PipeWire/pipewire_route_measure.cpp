// Routes through the private PipeWire server, measured (run by scripts/measure-pipewire):
//   xruns SECONDS [passthrough]   both routes with rnnoise (or passthrough), a meeting app
//                    playing and recording
//   cpu SECONDS      CPU per audio second of a passthrough route against pw-loopback moving the
//                    same audio between the same nodes, side by side
//   latency [ENGINE [MODEL]]
//                    a route's delay against its estimate (passthrough, or dfn3 with a model
//                    archive), microphone to headphones
//   steady SECONDS [ENGINE [MODEL]]
//                    a route microphone to headphones with noise playing: its underruns,
//                    re-primes and priming target over the run
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "AudioHAL/AudioObject.h"
#include "AudioHAL/PipeWire/PipeWireBackend.h"
#include "NCCore/Offline/SoundFile.h"
#include "NCCore/Pipeline/LatencyEstimate.h"
#include "NCCore/Pipeline/RecvPipeline.h"
#include "NCCore/Pipeline/SendPipeline.h"
#include "Pipeline/EndToEndSupport.h"
#include "PipeWireTools.h"

namespace {

using namespace std::chrono_literals;
using namespace wexlo;
using testing::ChildProcess;

double processCPUSeconds() {
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// User + system CPU of another process, from /proc.
double childCPUSeconds(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const size_t close = text.rfind(')');
    if (close == std::string::npos) return 0.0;
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    double ticks = 0.0;
    for (int index = 3; fields >> field; ++index) {
        if (index == 14 || index == 15) ticks += std::stod(field);
        if (index == 15) break;
    }
    return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

std::string tone(int seconds) {
    const std::string path = "/tmp/wexlo-measure-noise-" + std::to_string(seconds) + ".wav";
    testing::shell("sox -n -r 48000 -c 1 -b 16 '" + path + "' synth " + std::to_string(seconds) +
                   " pinknoise vol 0.2 2>/dev/null");
    return path;
}

std::unique_ptr<ChildProcess> feedMicrophone(const std::string& file) {
    auto player = std::make_unique<ChildProcess>(
        std::vector<std::string>{"pw-play", "--target", "0", "-P", "{ node.name = wexlo-measure-player }", file});
    testing::linkPorts("wexlo-measure-player:output_MONO", "wexlo-test-mic:input_MONO");
    return player;
}

int xruns(int seconds, EngineKind engine) {
    SendPipelineConfig send;
    send.input = "wexlo-test-mic";
    send.engine = engine;
    RecvPipelineConfig recv;
    recv.output = "wexlo-test-headphones";
    recv.engine = engine;
    SendPipeline sendRoute(send);
    RecvPipeline recvRoute(recv);
    sendRoute.start();
    recvRoute.start();
    const std::string noise = tone(seconds + 2);
    auto microphone = feedMicrophone(noise);
    ChildProcess meetingPlays({"pw-play", "--target", "WexloSpeaker_UID", noise});
    ChildProcess meetingRecords({"pw-record", "--target", "WexloMic_UID", "/tmp/wexlo-measure-meeting.wav"});
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const auto s = sendRoute.stats()->snapshot();
    const auto r = recvRoute.stats()->snapshot();
    std::cout << "send: frames " << s.framesProcessed << ", underruns " << s.underruns << ", overruns " << s.overruns
              << ", reprimes " << s.reprimes << ", lost cycles " << s.lostCycles << ", graph xruns " << s.graphXruns
              << "\n";
    std::cout << "recv: frames " << r.framesProcessed << ", underruns " << r.underruns << ", overruns " << r.overruns
              << ", reprimes " << r.reprimes << ", lost cycles " << r.lostCycles << ", graph xruns " << r.graphXruns
              << "\n";
    return 0;
}

int cpu(int seconds) {
    SendPipelineConfig config;
    config.input = "wexlo-test-mic";
    config.output = "wexlo-test-headphones";
    config.engine = EngineKind::passthrough;
    const std::string noise = tone(seconds + 4);
    auto microphone = feedMicrophone(noise);
    SendPipeline route(config);
    route.start();
    ChildProcess loopback({"pw-loopback", "-n", "wexlo-measure-loopback", "-c", "1", "-m", "[ MONO ]", "-l", "10", "-C",
                           "wexlo-test-mic", "-P", "wexlo-test-headphones"});
    std::this_thread::sleep_for(1s);  // both running
    const double oursBefore = processCPUSeconds();
    const double theirsBefore = childCPUSeconds(loopback.pid());
    const auto wallBefore = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const double ours = processCPUSeconds() - oursBefore;
    const double theirs = childCPUSeconds(loopback.pid()) - theirsBefore;
    const double audio = std::chrono::duration<double>(std::chrono::steady_clock::now() - wallBefore).count();
    route.stop();
    std::printf("passthrough route: %.2f ms CPU per audio second\n", 1000.0 * ours / audio);
    std::printf("pw-loopback:       %.2f ms CPU per audio second\n", 1000.0 * theirs / audio);
    std::printf("ratio (route / pw-loopback): %.2f\n", theirs > 0 ? ours / theirs : 0.0);
    return 0;
}

SendPipelineConfig headphonesRoute(EngineKind engine, const std::optional<std::string>& model) {
    SendPipelineConfig config;
    config.input = "wexlo-test-mic";
    config.output = "wexlo-test-headphones";
    config.engine = engine;
    config.dfn3ModelPath = model;
    config.processingWorkgroupDeadline = 0.002;  // as the route controllers run it
    return config;
}

int latency(EngineKind engine, const std::optional<std::string>& model) {
    SendPipeline route(headphonesRoute(engine, model));
    const int64_t startTarget = route.primingSamples();
    route.start();
    std::this_thread::sleep_for(1s);  // a running route: the engine loaded, priming done
    const std::string path = "/tmp/wexlo-measure-latency.wav";
    {
        ChildProcess recorder({"pw-record", "--target", "0", "-P", "{ node.name = wexlo-measure-recorder }",
                               "--channels", "2", "--rate", "48000", "--format", "f32", path});
        testing::linkPorts("wexlo-test-mic:capture_MONO", "wexlo-measure-recorder:input_FL");
        testing::linkPorts("wexlo-test-headphones:monitor_FL", "wexlo-measure-recorder:input_FR");
        auto microphone = feedMicrophone(testing::audioFixture("demo_noisy.wav"));
        microphone->waitForExit(60s);
        std::this_thread::sleep_for(500ms);
        recorder.stop();
    }
    const LatencyEstimate estimate = testing::estimateOf(route);
    const PipelineStats::Snapshot stats = route.stats()->snapshot();
    const int64_t endTarget = route.primingSamples();
    route.stop();
    SoundFile file = SoundFile::openForReading(path);
    std::vector<float> interleaved(static_cast<size_t>(file.frames() * 2));
    const int64_t frames = file.readFrames(interleaved.data(), file.frames());
    std::vector<float> in(static_cast<size_t>(frames)), out(static_cast<size_t>(frames));
    for (int64_t i = 0; i < frames; ++i) {
        in[static_cast<size_t>(i)] = interleaved[static_cast<size_t>(2 * i)];
        out[static_cast<size_t>(i)] = interleaved[static_cast<size_t>(2 * i + 1)];
    }
    std::vector<int64_t> lags;
    for (int64_t from = 24000; from + 36000 < frames; from += 24000) {
        lags.push_back(testing::bestLag(in, out, 4800, from, 12000));
    }
    std::sort(lags.begin(), lags.end());
    const double measured = lags.empty() ? 0.0 : static_cast<double>(lags[lags.size() / 2]) / 48.0;
    std::printf("%s route delay: %.1f ms measured (median of %zu blocks)\n", route.engineName().c_str(), measured,
                lags.size());
    std::printf("priming target %lld samples at start, %lld at the end; underruns %lld, frames dropped %lld\n",
                static_cast<long long>(startTarget), static_cast<long long>(endTarget),
                static_cast<long long>(stats.underruns), static_cast<long long>(stats.framesDropped));
    std::printf("estimate: %.1f ms in total, %.1f ms without the two device buffers\n", estimate.totalMs(),
                estimate.totalMs() - estimate.deviceMs);
    std::printf("measured + device buffers - estimate: %.1f ms\n", measured + estimate.deviceMs - estimate.totalMs());
    return 0;
}

int steady(int seconds, EngineKind engine, const std::optional<std::string>& model) {
    SendPipeline route(headphonesRoute(engine, model));
    const int64_t startTarget = route.primingSamples();
    const std::string noise = tone(seconds + 4);
    auto microphone = feedMicrophone(noise);
    route.start();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const PipelineStats::Snapshot s = route.stats()->snapshot();
    const int64_t endTarget = route.primingSamples();
    const double estimate = route.latencyEstimate().totalMs();
    route.stop();
    std::printf(
        "%s route, %d s: underruns %lld, reprimes %lld, frames dropped %lld, overruns %lld; priming target "
        "%lld samples at start, %lld at the end (estimate then %.1f ms)\n",
        route.engineName().c_str(), seconds, static_cast<long long>(s.underruns), static_cast<long long>(s.reprimes),
        static_cast<long long>(s.framesDropped), static_cast<long long>(s.overruns),
        static_cast<long long>(startTarget), static_cast<long long>(endTarget), estimate);
    return 0;
}

EngineKind engineArgument(int argc, char** argv, int index) {
    if (argc <= index) return EngineKind::passthrough;
    return engineKindFromRawValue(argv[index]).value_or(EngineKind::passthrough);
}

std::optional<std::string> modelArgument(int argc, char** argv, int index) {
    if (argc <= index) return std::nullopt;
    return std::string(argv[index]);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2 || !testing::enterPrivatePipeWire()) {
        std::cerr << "usage: scripts/pipewire-session exec DIR -- pipewire_route_measure "
                     "xruns|cpu|steady SECONDS ...|latency ...\n";
        return 2;
    }
    std::string error;
    auto backend = hal::PipeWireBackend::connect(error);
    if (!backend) {
        std::cerr << error << "\n";
        return 1;
    }
    hal::ScopedBackend installed(backend);
    const std::string mode = argv[1];
    // Every mode but latency takes the seconds first.
    const int seconds = argc > 2 && mode != "latency" ? std::stoi(argv[2]) : 30;
    if (mode == "xruns") {
        // Optional third argument: passthrough, to tell the engine's share from scheduling.
        return xruns(seconds,
                     argc > 3 && std::string(argv[3]) == "passthrough" ? EngineKind::passthrough : EngineKind::rnnoise);
    }
    if (mode == "cpu") return cpu(seconds);
    if (mode == "latency") return latency(engineArgument(argc, argv, 2), modelArgument(argc, argv, 3));
    if (mode == "steady") return steady(seconds, engineArgument(argc, argv, 3), modelArgument(argc, argv, 4));
    std::cerr << "unknown mode " << mode << "\n";
    return 2;
}
