// Per-frame cost of the deep-filter signal path (960-sample window, 480-sample hop, 32 ERB
// bands, 96 deep-filter bins, 5 taps). Target for the whole path: under 20 us per frame.
// After the table it prints one summary line per frame benchmark in ns/frame (median CPU time
// over the repetitions) and the whole path against the target.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "korvel/DFState.h"

namespace {

using korvel::Complex32;
using korvel::DFState;

constexpr std::size_t kFft = 960;
constexpr std::size_t kHop = 480;
constexpr std::size_t kFreqs = kFft / 2 + 1;
constexpr std::size_t kNbErb = 32;
constexpr std::size_t kNbDf = 96;
constexpr std::size_t kOrder = 5;

std::vector<float> noise(std::size_t n) {
    std::mt19937 rng(1);
    std::uniform_real_distribution<float> dist(-0.5f, 0.5f);
    std::vector<float> x(n);
    for (float& v : x) {
        v = dist(rng);
    }
    return x;
}

DFState make_state() {
    DFState state(48000, kFft, kHop, kNbErb, 2);
    state.init_mean_norm_state();
    state.init_unit_norm_state(kNbDf);
    return state;
}

void BM_AnalysisSynthesis(benchmark::State& bench) {
    DFState state = make_state();
    const std::vector<float> input = noise(kHop);
    std::vector<float> output(kHop);
    std::vector<Complex32> spec(kFreqs);
    for (auto _ : bench) {
        state.frame_analysis(input, spec);
        state.frame_synthesis(spec, output);
        benchmark::DoNotOptimize(output.data());
    }
}
BENCHMARK(BM_AnalysisSynthesis);

void BM_Features(benchmark::State& bench) {
    DFState state = make_state();
    std::vector<Complex32> spec(kFreqs);
    state.frame_analysis(noise(kHop), spec);
    std::vector<float> erb(kNbErb);
    std::vector<Complex32> feat(kNbDf);
    for (auto _ : bench) {
        state.feat_erb(spec, 0.99f, erb);
        state.feat_spec(std::span(spec).first(kNbDf), 0.99f, feat);
        benchmark::DoNotOptimize(erb.data());
        benchmark::DoNotOptimize(feat.data());
    }
}
BENCHMARK(BM_Features);

// Everything the frame processor does per frame outside the networks: analysis, both
// features, ERB gains, the deep filter over a 5-frame history, synthesis.
void BM_WholeSignalPath(benchmark::State& bench) {
    DFState state = make_state();
    const std::vector<float> input = noise(kHop);
    std::vector<float> output(kHop);
    std::vector<Complex32> spec(kFreqs);
    std::vector<float> erb(kNbErb);
    std::vector<Complex32> feat(kNbDf);
    std::vector<float> gains(kNbErb, 0.7f);
    std::vector<Complex32> coefs(kNbDf * kOrder, Complex32{0.2f, -0.1f});
    std::array<std::vector<Complex32>, kOrder> history;
    std::array<const Complex32*, kOrder> views{};
    for (std::size_t k = 0; k < kOrder; ++k) {
        history[k].assign(kFreqs, Complex32{});
        views[k] = history[k].data();
    }
    std::vector<Complex32> scratch(kFreqs);
    std::size_t newest = 0;
    for (auto _ : bench) {
        state.frame_analysis(input, history[newest]);
        state.feat_erb(history[newest], 0.99f, erb);
        state.feat_spec(std::span(history[newest]).first(kNbDf), 0.99f, feat);
        spec = history[newest];
        korvel::apply_erb_gains(spec, gains, state.erb_widths());
        korvel::df(views, 1, coefs, kNbDf, kOrder, kFreqs, spec);
        scratch = spec;
        state.frame_synthesis(scratch, output);
        benchmark::DoNotOptimize(output.data());
        newest = (newest + 1) % kOrder;
    }
}
BENCHMARK(BM_WholeSignalPath);

void BM_Construction(benchmark::State& bench) {
    for (auto _ : bench) {
        DFState state(48000, kFft, kHop, kNbErb, 2);
        benchmark::DoNotOptimize(&state);
    }
}
BENCHMARK(BM_Construction)->Unit(benchmark::kMillisecond);

class PerFrameReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            if (run.run_type == Run::RT_Iteration && !run.error_occurred && run.iterations > 0) {
                const double ns = run.cpu_accumulated_time / static_cast<double>(run.iterations) * 1e9;
                ns_per_frame[run.run_name.function_name].push_back(ns);
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }

    // Median over repetitions; 0 when the benchmark did not run.
    double median(const std::string& name) {
        auto found = ns_per_frame.find(name);
        if (found == ns_per_frame.end()) {
            return 0.0;
        }
        std::vector<double>& values = found->second;
        std::sort(values.begin(), values.end());
        const std::size_t n = values.size();
        return n % 2 == 1 ? values[n / 2] : 0.5 * (values[n / 2 - 1] + values[n / 2]);
    }

    std::map<std::string, std::vector<double>> ns_per_frame;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    PerFrameReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);

    constexpr double kTargetNs = 20000.0;
    const struct {
        const char* name;
        const char* label;
    } lines[] = {
        {"BM_AnalysisSynthesis", "frame_analysis + frame_synthesis (960/480)"},
        {"BM_Features", "feat_erb + feat_spec"},
        {"BM_WholeSignalPath", "whole signal path"},
    };
    for (const auto& line : lines) {
        const double ns = reporter.median(line.name);
        if (ns <= 0.0) {
            continue;
        }
        if (std::string(line.name) == "BM_WholeSignalPath") {
            std::printf("%s: %.0f ns/frame (target < %.0f ns: %s)\n", line.label, ns, kTargetNs,
                        ns < kTargetNs ? "met" : "MISSED");
        } else {
            std::printf("%s: %.0f ns/frame\n", line.label, ns);
        }
    }
    benchmark::Shutdown();
    return 0;
}
