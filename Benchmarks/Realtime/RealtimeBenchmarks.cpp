// Realtime core costs: ring transfer against memcpy, the render loop per device block, and
// the processing thread's hand-off delay. Prints the comparisons after the usual table.
#include <benchmark/benchmark.h>
#include <sched.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "NCCore/Engines/PassthroughSuppressor.h"
#include "NCCore/Engines/RNNoiseSuppressor.h"
#include "NCCore/Realtime/FrameWakeup.h"
#include "NCCore/Realtime/ProcessingThread.h"
#include "NCCore/Realtime/RenderLoop.h"

namespace {

using namespace wexlo;
using Clock = std::chrono::steady_clock;

constexpr int64_t kFrame = NCAudioFormat::frameSize;

void BM_RingWriteRead480(benchmark::State& state) {
    SPSCRingBuffer ring(8192);  // the size class of a pipeline ring; 480 keeps moving the wrap point
    std::vector<float> in(kFrame, 0.25f), out(kFrame);
    for (auto _ : state) {
        benchmark::DoNotOptimize(ring.write(in.data(), kFrame));
        benchmark::DoNotOptimize(ring.read(out.data(), kFrame));
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * kFrame * static_cast<int64_t>(sizeof(float)));
}
BENCHMARK(BM_RingWriteRead480);

void BM_Memcpy480(benchmark::State& state) {
    std::vector<float> in(kFrame, 0.25f), out(kFrame);
    for (auto _ : state) {
        benchmark::DoNotOptimize(in.data());
        std::memcpy(out.data(), in.data(), kFrame * sizeof(float));
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * kFrame * static_cast<int64_t>(sizeof(float)));
}
BENCHMARK(BM_Memcpy480);

// Each call is timed on its own so the median is a per-callback figure, as a device would see
// it; the interval includes one clock read (about 20 ns), so the figure errs high.
void BM_RenderLoopPassthrough512(benchmark::State& state) {
    constexpr int64_t kBlock = 512;
    constexpr int64_t kRefill = 1 << 19;
    auto ring = std::make_shared<SPSCRingBuffer>(kRefill + 4 * kFrame);
    auto stats = std::make_shared<PipelineStats>();
    auto bypass = std::make_shared<BypassFlag>();
    PassthroughSuppressor engine;
    RenderLoop loop(ring, engine.rtProcessor(), stats, 3, bypass);
    std::vector<float> refill(static_cast<size_t>(kRefill), 0.1f);
    std::vector<float> out(kBlock);
    float* channels[] = {out.data()};
    std::vector<double> callNs;
    callNs.reserve(static_cast<size_t>(state.max_iterations));
    for (auto _ : state) {
        if (ring->availableToRead() < kBlock + kFrame) {
            ring->write(refill.data(), ring->availableToWrite() / kFrame * kFrame);
        }
        const auto start = Clock::now();
        loop.render(channels, 1, kBlock);
        const auto end = Clock::now();
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
        const double ns = std::chrono::duration<double, std::nano>(end - start).count();
        state.SetIterationTime(ns * 1e-9);
        if (callNs.size() < callNs.capacity()) callNs.push_back(ns);
    }
    if (stats->underruns.load() != 0) state.SkipWithError("render loop underran");
    std::sort(callNs.begin(), callNs.end());
    auto percentile = [&](double p) { return callNs[static_cast<size_t>(p * static_cast<double>(callNs.size() - 1))]; };
    state.counters["median_ns"] = percentile(0.5);
    state.counters["p99_ns"] = percentile(0.99);
}
BENCHMARK(BM_RenderLoopPassthrough512)->Iterations(200000)->UseManualTime();

// The render loop with and without the popup's level meter, A and B alternating call by call in
// one run so that both see the same machine. Per 512-frame device call, so a call that assembles
// a frame carries the meter's two passes over it. Arg 0: passthrough (the bare frame path, the
// meter's share at its largest); arg 1: RNNoise, the realtime engine.
void BM_RenderLoopLevelsAB(benchmark::State& state) {
    constexpr int64_t kBlock = 512;
    constexpr int64_t kRefill = 1 << 19;
    std::shared_ptr<NoiseSuppressor> engines[2];
    for (auto& engine : engines) {
        if (state.range(0) == 0) {
            engine = std::make_shared<PassthroughSuppressor>();
        } else {
            engine = std::make_shared<RNNoiseSuppressor>();
        }
    }
    struct Path {
        std::shared_ptr<SPSCRingBuffer> ring;
        std::shared_ptr<PipelineStats> stats;
        std::unique_ptr<RenderLoop> loop;
        std::vector<double> callNs;
    };
    Path paths[2];
    std::vector<float> refill(static_cast<size_t>(kRefill));
    std::mt19937 random(7);
    std::normal_distribution<float> noise(0.0f, 0.05f);
    for (float& x : refill) x = noise(random);
    for (int i = 0; i < 2; ++i) {
        paths[i].ring = std::make_shared<SPSCRingBuffer>(kRefill + 4 * kFrame);
        paths[i].stats = std::make_shared<PipelineStats>();
        paths[i].loop = std::make_unique<RenderLoop>(
            paths[i].ring, engines[i]->rtProcessor(), paths[i].stats, std::make_shared<PrimingTarget>(3),
            std::make_shared<BypassFlag>(),
            i == 1 ? std::make_shared<LevelMeter>(engines[i]->speechDecision(), engines[i]->latencySamples())
                   : nullptr);
        paths[i].callNs.reserve(static_cast<size_t>(state.max_iterations));
    }
    std::vector<float> out(kBlock);
    float* channels[] = {out.data()};
    for (auto _ : state) {
        double total = 0;
        for (Path& path : paths) {
            if (path.ring->availableToRead() < kBlock + kFrame) {
                path.ring->write(refill.data(), path.ring->availableToWrite() / kFrame * kFrame);
            }
            const auto start = Clock::now();
            path.loop->render(channels, 1, kBlock);
            const auto end = Clock::now();
            benchmark::DoNotOptimize(out.data());
            benchmark::ClobberMemory();
            const double ns = std::chrono::duration<double, std::nano>(end - start).count();
            total += ns;
            if (path.callNs.size() < path.callNs.capacity()) path.callNs.push_back(ns);
        }
        state.SetIterationTime(total * 1e-9);
    }
    for (const Path& path : paths) {
        if (path.stats->underruns.load() != 0) state.SkipWithError("render loop underran");
    }
    const auto mean = [](const std::vector<double>& v) {
        double sum = 0;
        for (double x : v) sum += x;
        return sum / static_cast<double>(v.size());
    };
    const auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    };
    state.counters["without_mean_ns"] = mean(paths[0].callNs);
    state.counters["with_mean_ns"] = mean(paths[1].callNs);
    state.counters["without_median_ns"] = median(paths[0].callNs);
    state.counters["with_median_ns"] = median(paths[1].callNs);
}
BENCHMARK(BM_RenderLoopLevelsAB)->Arg(0)->Arg(1)->Iterations(100000)->UseManualTime();

// Time from a frame becoming readable in the raw ring to the processed frame becoming readable,
// with the thread configured as a route runs it (passthrough, 2 ms work-interval deadline, woken
// by the writer as the capture unit wakes it). Frames arrive at random phase against the thread's
// 1 ms wait timeout. The measuring thread
// plays the playback IO thread: realtime where allowed, polling every 10 us, so the figure is
// at most that much above the true delay even on a busy machine.
void BM_ProcessingThreadHandOff(benchmark::State& state) {
    constexpr int kFrames = 1000;
    auto raw = std::make_shared<SPSCRingBuffer>(8192);
    auto processed = std::make_shared<SPSCRingBuffer>(8192);
    auto stats = std::make_shared<PipelineStats>();
    auto bypass = std::make_shared<BypassFlag>();
    auto wakeup = std::make_shared<FrameWakeup>();
    ProcessingThread thread(std::make_shared<PassthroughSuppressor>(), raw, processed, stats,
                            std::make_shared<PrimingTarget>(3), bypass, 0.002, wakeup);
    thread.start();
    while (!thread.kernelThreadID()) std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));  // let it join its interval
    const int policy = sched_getscheduler(static_cast<pid_t>(*thread.kernelThreadID()));
    state.counters["realtime"] = (policy & ~SCHED_RESET_ON_FORK) == SCHED_FIFO ? 1 : 0;

    sched_param previous{};
    const int previousPolicy = sched_getscheduler(0);
    sched_getparam(0, &previous);
    const sched_param measurer{20};
    state.counters["measurer_realtime"] = sched_setscheduler(0, SCHED_FIFO, &measurer) == 0 ? 1 : 0;

    std::vector<float> in(kFrame, 0.5f), out(kFrame);
    std::vector<double> delaysMs;
    delaysMs.reserve(kFrames);
    std::mt19937 random(42);
    std::uniform_int_distribution<int> gapUs(0, 2000);
    for (auto _ : state) {
        for (int f = 0; f < kFrames; ++f) {
            std::this_thread::sleep_for(std::chrono::microseconds(gapUs(random)));
            raw->write(in.data(), kFrame);
            const auto readable = Clock::now();
            wakeup->notifyIfWaiting(raw->availableToRead() >= kFrame);
            while (!processed->read(out.data(), kFrame)) std::this_thread::sleep_for(std::chrono::microseconds(10));
            delaysMs.push_back(std::chrono::duration<double, std::milli>(Clock::now() - readable).count());
        }
    }
    thread.stopAndJoin();
    sched_setscheduler(0, previousPolicy, &previous);

    std::sort(delaysMs.begin(), delaysMs.end());
    auto percentile = [&](double p) {
        return delaysMs[static_cast<size_t>(p * static_cast<double>(delaysMs.size() - 1))];
    };
    state.counters["median_ms"] = percentile(0.5);
    state.counters["p99_ms"] = percentile(0.99);
    state.counters["max_ms"] = delaysMs.back();
    state.counters["dropped"] = static_cast<double>(stats->framesDropped.load() + stats->overruns.load());
}
BENCHMARK(BM_ProcessingThreadHandOff)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// Keeps what the comparisons need while the console shows the usual table.
class ComparingReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            const std::string name = run.benchmark_name();
            times[name] = run.GetAdjustedRealTime();
            for (const auto& [key, counter] : run.counters) counters[name + ":" + key] = counter.value;
        }
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> times;  // in each run's display unit
    std::map<std::string, double> counters;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    ComparingReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);

    const auto& t = reporter.times;
    std::printf("\n");
    if (t.count("BM_RingWriteRead480") && t.count("BM_Memcpy480")) {
        const double ratio = t.at("BM_RingWriteRead480") / t.at("BM_Memcpy480");
        std::printf("ring write+read 480 / memcpy 480: %.2fx (target <= 2x) %s\n", ratio,
                    ratio <= 2.0 ? "ok" : "MISSED");
    }
    const auto& c = reporter.counters;
    const std::string render = "BM_RenderLoopPassthrough512/iterations:200000/manual_time";
    if (c.count(render + ":median_ns")) {
        const double us = c.at(render + ":median_ns") / 1000.0;
        std::printf("render 512 frames, passthrough, median per call: %.3f us, p99 %.3f us (target < 1 us median) %s\n",
                    us, c.at(render + ":p99_ns") / 1000.0, us < 1.0 ? "ok" : "MISSED");
    }
    for (const char* engine : {"0", "1"}) {
        const std::string ab = std::string("BM_RenderLoopLevelsAB/") + engine + "/iterations:100000/manual_time";
        if (!c.count(ab + ":with_mean_ns")) continue;
        const double without = c.at(ab + ":without_mean_ns");
        const double with = c.at(ab + ":with_mean_ns");
        // A 512-frame call at 48 kHz is 10.67 ms of audio: the meter's cost as a share of a core.
        std::printf(
            "render 512 frames, %s, mean per call without level meter %.3f us, with %.3f us "
            "(+%.3f us, %.4f%% of a core; medians %.3f / %.3f us)\n",
            engine[0] == '0' ? "passthrough" : "rnnoise", without / 1000.0, with / 1000.0, (with - without) / 1000.0,
            (with - without) / (512.0 / 48000.0 * 1e9) * 100.0, c.at(ab + ":without_median_ns") / 1000.0,
            c.at(ab + ":with_median_ns") / 1000.0);
    }
    const std::string handOff = "BM_ProcessingThreadHandOff/iterations:1/real_time";
    if (c.count(handOff + ":median_ms")) {
        const double median = c.at(handOff + ":median_ms");
        const double p99 = c.at(handOff + ":p99_ms");
        std::printf("processing hand-off median: %.3f ms (target <= 1.1 ms) %s\n", median,
                    median <= 1.1 ? "ok" : "MISSED");
        std::printf("processing hand-off p99:    %.3f ms (target <= 2 ms) %s\n", p99, p99 <= 2.0 ? "ok" : "MISSED");
    }
    benchmark::Shutdown();
    return 0;
}
