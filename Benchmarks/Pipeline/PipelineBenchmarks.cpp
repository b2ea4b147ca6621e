// Cost and delay of a running send pipeline on the simulated audio system.
//
// SendCPU/<engine>: process CPU time per second of audio while the route runs in real time,
// pinned to one core (the first the process may use); "net" subtracts the simulated system
// running the same devices with no pipeline. AddedLatency/<engine>: the delay from the microphone to "Wexlo Mic" found
// by cross-correlation (which includes the driver's one-buffer hop), against the pipeline's own estimate.
//
// ProcessingWake: how long after the capture side's wake-up the processing thread starts on a
// frame (the latency estimate's processing-thread term), and how long stopAndJoin takes with the
// capture side silent.
//
// dfn3 runs on the full-size generated archive: $WEXLO_DFN3_BENCH_MODEL, else
// build/DeepFilterNet3_onnx.tar.gz (make it with:
// /usr/bin/python3 scripts/fixtures/make_dfn3_archive.py --full); dfn3_small_model on the test archive.
#include <benchmark/benchmark.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "AudioHAL/AudioBufferList.h"
#include "AudioHAL/AudioObject.h"
#include "AudioHAL/Simulated/SimulatedAudioSystem.h"
#include "AudioHAL/IOProbes.h"
#include "NCCore/Realtime/FrameWakeup.h"
#include "NCCore/Realtime/ProcessingThread.h"
#include "Pipeline/EndToEndSupport.h"

namespace {

using namespace std::chrono_literals;
using wexlo::EngineKind;
using wexlo::hal::SimulatedAudioSystem;

const std::string kSmallModel = std::string(WEXLO_SOURCE_ROOT) + "/Tests/fixtures/korvel/dfn3_small.tar.gz";

std::string fullModel() {
    if (const char* path = std::getenv("WEXLO_DFN3_BENCH_MODEL")) {
        return path;
    }
    return std::string(WEXLO_SOURCE_ROOT) + "/build/DeepFilterNet3_onnx.tar.gz";
}

struct Route {
    EngineKind engine;
    bool fullModel = false;  // dfn3 only
};

double processCPUSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

wexlo::SendPipelineConfig config(Route route) {
    wexlo::SendPipelineConfig c;
    c.input = "USB Mic";
    c.engine = route.engine;
    c.dfn3ModelPath = route.fullModel ? fullModel() : kSmallModel;
    c.processingWorkgroupDeadline = 0.002;
    return c;
}

// CPU time of one thread of this process so far, from the scheduler's own count (nanoseconds).
double threadCPUSeconds(uint64_t tid) {
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/schedstat");
    double ns = 0.0;
    in >> ns;
    return ns * 1e-9;
}

// CPU of one 1 ms sleep of this thread: what each idle poll of a processing thread costs here.
double sleepCPUMicroseconds() {
    constexpr int kSleeps = 500;
    timespec a{}, b{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &a);
    for (int i = 0; i < kSleeps; ++i) std::this_thread::sleep_for(1ms);
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &b);
    return (static_cast<double>(b.tv_sec - a.tv_sec) * 1e9 + static_cast<double>(b.tv_nsec - a.tv_nsec)) * 1e-3 /
           kSleeps;
}

struct CPUFigures {
    double process = 0.0;     // seconds per audio second
    double processing = 0.0;  // of those, the processing thread's (0 without one)
    int64_t underruns = 0;
};

// CPU seconds per audio second of the simulated devices alone (with a meeting app on Wexlo Mic).
CPUFigures measureCPU(std::optional<Route> route, std::chrono::milliseconds duration) {
    auto system = std::make_shared<SimulatedAudioSystem>(SimulatedAudioSystem::Clocking::realtime);
    wexlo::hal::ScopedBackend scoped(system);
    system->installDriver();
    system->addDevice({"usb-mic", "USB Mic", 1, 0, 48000.0, 480});
    const std::vector<float> clip = wexlo::testing::readMono(wexlo::testing::audioFixture("demo_noisy.wav"));
    system->setInputSource("usb-mic", wexlo::hal::makeBufferSource({clip}, true));
    wexlo::hal::testing::CaptureProbe meetingApp(system, 48000 * 10);
    (void)meetingApp.configure(system->deviceID("WexloMic_UID"));
    (void)meetingApp.unit->start();
    std::unique_ptr<wexlo::SendPipeline> pipeline;
    if (route) {
        pipeline = std::make_unique<wexlo::SendPipeline>(config(*route));
        pipeline->start();
    }
    // Past priming, thread start-up and model loading (the full-size dfn3 archive takes about a
    // second to prepare): the figure is for a route that is running.
    std::this_thread::sleep_for(2000ms);
    const std::optional<uint64_t> tid = pipeline ? pipeline->processingThreadID() : std::nullopt;
    const double before = processCPUSeconds();
    const double threadBefore = tid ? threadCPUSeconds(*tid) : 0.0;
    std::this_thread::sleep_for(duration);
    const double used = processCPUSeconds() - before;
    const double threadUsed = tid ? threadCPUSeconds(*tid) - threadBefore : 0.0;
    CPUFigures figures;
    figures.underruns = pipeline ? pipeline->stats()->snapshot().underruns : 0;
    if (pipeline) {
        pipeline->stop();
    }
    const double seconds = std::chrono::duration<double>(duration).count();
    figures.process = used / seconds;
    figures.processing = threadUsed / seconds;
    return figures;
}

bool modelMissing(benchmark::State& state, Route route) {
    if (route.fullModel && !std::filesystem::exists(fullModel())) {
        state.SkipWithError(("no full-size model at " + fullModel() +
                             "; make it with /usr/bin/python3 scripts/fixtures/make_dfn3_archive.py --full")
                                .c_str());
        return true;
    }
    return false;
}

void SendCPU(benchmark::State& state, Route route) {
    if (modelMissing(state, route)) {
        return;
    }
    CPUFigures baseline, routeFigures;
    for (auto _ : state) {
        baseline = measureCPU(std::nullopt, 2000ms);
        routeFigures = measureCPU(route, 2000ms);
        state.SetIterationTime(2.0);
    }
    state.counters["cpu_ms_per_audio_s"] = routeFigures.process * 1000.0;
    state.counters["net_cpu_ms_per_audio_s"] = (routeFigures.process - baseline.process) * 1000.0;
    state.counters["underruns"] = static_cast<double>(routeFigures.underruns);
    if (routeFigures.processing > 0.0) {
        // The processing thread's part, engine and 1 ms polls; a poll's own cost on this machine.
        state.counters["processing_thread_ms_per_audio_s"] = routeFigures.processing * 1000.0;
        state.counters["sleep_1ms_cpu_us"] = sleepCPUMicroseconds();
    }
}

void AddedLatency(benchmark::State& state, Route route) {
    if (modelMissing(state, route)) {
        return;
    }
    // Speech for the realtime engines (RNNoise would remove a noise probe); for dfn3 see
    // noiseAboveTheDeepFilterBand.
    const std::vector<float> input =
        route.engine == EngineKind::dfn3
            ? wexlo::testing::noiseAboveTheDeepFilterBand(96000)
            : wexlo::testing::readMono(wexlo::testing::audioFixture("demo_noisy.wav"), 96000);
    double measured = 0.0;
    double estimate = 0.0;
    double deviceMs = 0.0;
    wexlo::PipelineStats::Snapshot stats;
    int64_t primingSamples = 0;
    int64_t startUnderruns = 0;
    for (auto _ : state) {
        // Stepped clock for realtime engines (exact and repeatable); real time for a threaded one.
        const bool threaded = route.engine == EngineKind::dfn3;
        auto system = std::make_shared<SimulatedAudioSystem>(threaded ? SimulatedAudioSystem::Clocking::realtime
                                                                      : SimulatedAudioSystem::Clocking::manual);
        wexlo::hal::ScopedBackend scoped(system);
        system->installDriver();
        system->addDevice({"usb-mic", "USB Mic", 1, 0, 48000.0, 480});
        wexlo::SendPipeline pipeline(config(route));
        wexlo::hal::testing::CaptureProbe meetingApp(system, 48000 * 4);
        (void)meetingApp.configure(system->deviceID("WexloMic_UID"));
        pipeline.start();
        std::this_thread::sleep_for(threaded ? 300ms : 0ms);  // the processing thread is up
        startUnderruns = pipeline.stats()->snapshot().underruns;
        (void)meetingApp.unit->start();
        system->setInputSource("usb-mic", wexlo::hal::makeBufferSource({input}, false));
        if (threaded) {
            std::this_thread::sleep_for(2600ms);
        } else {
            system->advance(2600ms);
        }
        meetingApp.unit->stop();
        const std::vector<float> recorded = meetingApp.recorded();
        measured = static_cast<double>(wexlo::testing::bestLag(input, recorded, 9600, 24000, 24000)) / 48.0;
        estimate = wexlo::testing::estimateOf(pipeline).totalMs();
        deviceMs = wexlo::testing::estimateOf(pipeline).deviceMs;
        stats = pipeline.stats()->snapshot();
        primingSamples = pipeline.primingSamples();
        pipeline.stop();
        state.SetIterationTime(2.6);
    }
    state.counters["measured_ms"] = measured;
    state.counters["estimate_ms"] = estimate;
    // Simulated devices hand over whole buffers at cycle boundaries, so sample positions miss the
    // two device buffers a physical route adds; this puts them back.
    state.counters["measured_plus_device_ms"] = measured + deviceMs;
    state.counters["measured_minus_estimate_ms"] = measured + deviceMs - estimate;
    // What moved the delay: the target the route ended on and what made it rise or shed audio.
    state.counters["priming_samples"] = static_cast<double>(primingSamples);
    state.counters["underruns"] = static_cast<double>(stats.underruns);
    state.counters["underruns_before_measuring"] = static_cast<double>(startUnderruns);
    state.counters["frames_dropped"] = static_cast<double>(stats.framesDropped);
}

// Notes when each frame reaches the engine.
class StampingSuppressor final : public wexlo::FrameSuppressor {
public:
    std::string name() const override { return "stamp"; }
    int64_t latencySamples() const override { return 0; }
    void process(float*, int64_t) override {
        stamp.store(std::chrono::steady_clock::now().time_since_epoch().count(), std::memory_order_release);
    }
    std::atomic<int64_t> stamp{0};
};

double percentile(std::vector<double> values, double p) {
    std::sort(values.begin(), values.end());
    return values[static_cast<size_t>(p * static_cast<double>(values.size() - 1))];
}

// The processing thread as a route runs it (2 ms deadline, one-frame priming target), fed by this
// thread standing in for the capture callback: a frame every 5 to 10 ms, written and announced the
// way CaptureUnit does, so the thread is asleep each time. The delay runs from the ring write to
// the engine call.
void ProcessingWake(benchmark::State& state) {
    constexpr int kFrames = 400;
    constexpr int kStops = 20;
    using Clock = std::chrono::steady_clock;
    std::vector<double> delaysUs;
    std::vector<double> stopsMs;
    uint64_t wakeCalls = 0;
    for (auto _ : state) {
        auto raw = std::make_shared<wexlo::SPSCRingBuffer>(48000);
        auto processed = std::make_shared<wexlo::SPSCRingBuffer>(48000);
        auto stats = std::make_shared<wexlo::PipelineStats>();
        auto bypass = std::make_shared<wexlo::BypassFlag>();
        auto priming = std::make_shared<wexlo::PrimingTarget>(1, 3);
        auto wakeup = std::make_shared<wexlo::FrameWakeup>();
        auto engine = std::make_shared<StampingSuppressor>();
        wexlo::ProcessingThread thread(engine, raw, processed, stats, priming, bypass, 0.002, wakeup);
        thread.start();
        std::this_thread::sleep_for(20ms);
        std::mt19937 random(7);
        std::uniform_int_distribution<int> gapUs(5000, 10000);
        std::vector<float> frame(480, 0.25f);
        for (int f = 0; f < kFrames; ++f) {
            std::this_thread::sleep_for(std::chrono::microseconds(gapUs(random)));
            const int64_t written = Clock::now().time_since_epoch().count();
            raw->write(frame.data(), 480);
            wakeup->notifyIfWaiting(raw->availableToRead() >= 480);
            while (!processed->read(frame.data(), 480)) std::this_thread::sleep_for(50us);
            const Clock::duration delay(engine->stamp.load(std::memory_order_acquire) - written);
            delaysUs.push_back(std::chrono::duration<double, std::micro>(delay).count());
        }
        thread.stopAndJoin();
        wakeCalls = wakeup->wakeCalls();

        for (int i = 0; i < kStops; ++i) {
            wexlo::ProcessingThread idle(engine, raw, processed, stats, priming, bypass, 0.002,
                                         std::make_shared<wexlo::FrameWakeup>());
            idle.start();
            std::this_thread::sleep_for(20ms);  // nothing arrives: asleep on the capture side
            const auto before = Clock::now();
            idle.stopAndJoin();
            stopsMs.push_back(std::chrono::duration<double, std::milli>(Clock::now() - before).count());
        }
        state.SetIterationTime(1.0);
    }
    state.counters["wake_to_process_median_us"] = percentile(delaysUs, 0.5);
    state.counters["wake_to_process_p90_us"] = percentile(delaysUs, 0.9);
    state.counters["wake_to_process_max_us"] = percentile(delaysUs, 1.0);
    state.counters["woken_per_frame"] = static_cast<double>(wakeCalls) / kFrames;
    state.counters["stop_median_ms"] = percentile(stopsMs, 0.5);
    state.counters["stop_max_ms"] = percentile(stopsMs, 1.0);
}

BENCHMARK(ProcessingWake)->Iterations(1)->UseManualTime();
BENCHMARK_CAPTURE(SendCPU, passthrough, Route{EngineKind::passthrough})->Iterations(1)->UseManualTime();
BENCHMARK_CAPTURE(SendCPU, rnnoise, Route{EngineKind::rnnoise})->Iterations(1)->UseManualTime();
BENCHMARK_CAPTURE(SendCPU, dfn3, Route{EngineKind::dfn3, true})->Iterations(1)->UseManualTime();
BENCHMARK_CAPTURE(SendCPU, dfn3_small_model, Route{EngineKind::dfn3})->Iterations(1)->UseManualTime();
BENCHMARK_CAPTURE(AddedLatency, passthrough, Route{EngineKind::passthrough})->Iterations(1)->UseManualTime();
BENCHMARK_CAPTURE(AddedLatency, rnnoise, Route{EngineKind::rnnoise})->Iterations(1)->UseManualTime();
BENCHMARK_CAPTURE(AddedLatency, dfn3, Route{EngineKind::dfn3, true})->Iterations(1)->UseManualTime();
BENCHMARK_CAPTURE(AddedLatency, dfn3_small_model, Route{EngineKind::dfn3})->Iterations(1)->UseManualTime();

}  // namespace

int main(int argc, char** argv) {
    // One core for everything: the devices' IO threads, the processing thread and this one. The
    // first this process may use, so that a cpuset or taskset chooses which.
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (sched_getaffinity(0, sizeof allowed, &allowed) == 0) {
        for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
            if (!CPU_ISSET(cpu, &allowed)) continue;
            cpu_set_t one;
            CPU_ZERO(&one);
            CPU_SET(cpu, &one);
            (void)sched_setaffinity(0, sizeof one, &one);
            break;
        }
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
