// What the rnnoise adapter costs on top of the bare library call, what the sample guard in front
// of and behind every engine costs per frame, and how fast the offline processor runs. Prints
// after the table the adapter overhead (target: at most 10 %) and the guard's share of an engine
// frame, from the fastest of interleaved repetitions so that load from other processes cancels
// out, and the offline throughput in seconds of audio per second.
#include <benchmark/benchmark.h>
#include <rnnoise.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "NCCore/Engines/RNNoiseSuppressor.h"
#include "NCCore/Offline/SoundFile.h"
#include "NCCore/Offline/WAVProcessor.h"
#include "NCCore/Realtime/SampleGuard.h"

namespace {

const std::filesystem::path demoClip =
    std::filesystem::path(WEXLO_SOURCE_ROOT) / "Tests" / "fixtures" / "audio" / "demo_noisy.wav";

// The demo clip as whole 480-sample frames, in the pipeline's +-1.0 range.
const std::vector<float>& speechFrames() {
    static const std::vector<float> samples = [] {
        wexlo::SoundFile file = wexlo::SoundFile::openForReading(demoClip);
        std::vector<float> s(static_cast<size_t>(file.frames()));
        file.readFrames(s.data(), file.frames());
        s.resize(s.size() / 480 * 480);
        return s;
    }();
    return samples;
}

// Both loops feed the same audio with the same copy per frame; they differ only in what the
// adapter adds (two scaling passes, the voice-probability store, the call through RTProcessor).
void BM_RNNoiseBareLibrary(benchmark::State& state) {
    std::vector<float> input = speechFrames();
    for (float& s : input) s *= 32768.0f;
    DenoiseState* denoiser = rnnoise_create(nullptr);
    float frame[480];
    size_t at = 0;
    for (auto _ : state) {
        std::copy_n(input.data() + at, 480, frame);
        benchmark::DoNotOptimize(rnnoise_process_frame(denoiser, frame, frame));
        benchmark::ClobberMemory();
        at = (at + 480) % input.size();
    }
    rnnoise_destroy(denoiser);
}
BENCHMARK(BM_RNNoiseBareLibrary)->Repetitions(8)->ReportAggregatesOnly(false);

void BM_RNNoiseAdapterRealtime(benchmark::State& state) {
    const std::vector<float>& input = speechFrames();
    wexlo::RNNoiseSuppressor suppressor;
    const wexlo::RTProcessor processor = suppressor.rtProcessor();
    float frame[480];
    size_t at = 0;
    for (auto _ : state) {
        std::copy_n(input.data() + at, 480, frame);
        processor.processFunction(processor.state, frame, 480);
        benchmark::ClobberMemory();
        at = (at + 480) % input.size();
    }
}
BENCHMARK(BM_RNNoiseAdapterRealtime)->Repetitions(8)->ReportAggregatesOnly(false);

// One pass of the guard over a frame of speech, as the render loop and the processing thread run
// it before and after each engine call: a read-only scan, since speech needs no repair.
void BM_SampleGuard480(benchmark::State& state) {
    std::vector<float> frames = speechFrames();
    size_t at = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(wexlo::SampleGuard::apply(frames.data() + at, 480));
        benchmark::ClobberMemory();
        at = (at + 480) % frames.size();
    }
}
BENCHMARK(BM_SampleGuard480)->Repetitions(8)->ReportAggregatesOnly(false);

// The same with one NaN in every frame: the scan finds it and the repair pass runs too.
void BM_SampleGuard480Faulty(benchmark::State& state) {
    std::vector<float> frames = speechFrames();
    size_t at = 0;
    for (auto _ : state) {
        frames[at + 240] = std::numeric_limits<float>::quiet_NaN();
        benchmark::DoNotOptimize(wexlo::SampleGuard::apply(frames.data() + at, 480));
        benchmark::ClobberMemory();
        at = (at + 480) % frames.size();
    }
}
BENCHMARK(BM_SampleGuard480Faulty)->Repetitions(8)->ReportAggregatesOnly(false);

// Offline processing of the demo clip to a 32-bit float WAV, as wexlo-denoise runs it.
void BM_WAVProcessorRNNoise(benchmark::State& state) {
    const std::filesystem::path out = std::filesystem::temp_directory_path() / "wexlo-bench-denoised.wav";
    double audioSeconds = 0;
    for (auto _ : state) {
        audioSeconds += wexlo::WAVProcessor::process(demoClip, out, wexlo::EngineKind::rnnoise).duration;
    }
    state.counters["audio_s_per_s"] = benchmark::Counter(audioSeconds, benchmark::Counter::kIsRate);
    std::filesystem::remove(out);
}
// Wall time: reading and writing the files is part of the job.
BENCHMARK(BM_WAVProcessorRNNoise)->Unit(benchmark::kMillisecond)->UseRealTime();

class OverheadReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            if (run.run_type == Run::RT_Iteration && run.iterations > 0) {
                auto [it, fresh] = cpuTimePerIteration.emplace(run.run_name.function_name, run.GetAdjustedCPUTime());
                if (!fresh) it->second = std::min(it->second, run.GetAdjustedCPUTime());
                if (auto c = run.counters.find("audio_s_per_s"); c != run.counters.end()) {
                    audioSecondsPerSecond = c->second.value;
                }
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> cpuTimePerIteration;
    double audioSecondsPerSecond = 0;
};

}  // namespace

int main(int argc, char** argv) {
    // Interleave the repetitions of both loops unless told otherwise.
    std::vector<char*> args(argv, argv + argc);
    std::string interleave = "--benchmark_enable_random_interleaving=true";
    args.insert(args.begin() + 1, interleave.data());
    argc = static_cast<int>(args.size());
    argv = args.data();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    OverheadReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const auto& t = reporter.cpuTimePerIteration;
    if (t.count("BM_RNNoiseBareLibrary") && t.count("BM_RNNoiseAdapterRealtime")) {
        const double bare = t.at("BM_RNNoiseBareLibrary");
        const double adapter = t.at("BM_RNNoiseAdapterRealtime");
        std::printf(
            "rnnoise per frame (fastest repetition, CPU): bare call %.1f us, adapter %.1f us; "
            "overhead %+.1f %% (target <= 10 %%)\n",
            bare * 1e-3, adapter * 1e-3, (adapter / bare - 1.0) * 100.0);
    }
    if (t.count("BM_SampleGuard480") && t.count("BM_SampleGuard480Faulty") && t.count("BM_RNNoiseAdapterRealtime")) {
        const double guard = t.at("BM_SampleGuard480");
        const double adapter = t.at("BM_RNNoiseAdapterRealtime");
        std::printf(
            "sample guard per 480-sample frame (fastest repetition, CPU): %.0f ns on speech, %.0f ns with a "
            "fault to repair; before and after an engine %.0f ns = %.2f %% of the rnnoise adapter's %.1f us\n",
            guard, t.at("BM_SampleGuard480Faulty"), 2.0 * guard, 2.0 * guard / adapter * 100.0, adapter * 1e-3);
    }
    if (reporter.audioSecondsPerSecond > 0) {
        std::printf("offline rnnoise (WAVProcessor, demo clip to a float WAV): %.1f s of audio per second\n",
                    reporter.audioSecondsPerSecond);
    }
    benchmark::Shutdown();
    return 0;
}
