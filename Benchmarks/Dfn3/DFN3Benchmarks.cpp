// Per-frame cost of the DeepFilterNet3 engine on the full-size generated archive, against the
// three bare graph runs it wraps. Prints median and p99 per 10 ms frame and the share of the
// frame spent outside the graphs (signal path, queues, copies); targets: median <= 0.35 ms,
// glue < 10 %.
//
// The archive: $WEXLO_DFN3_BENCH_MODEL, else build/DeepFilterNet3_onnx.tar.gz
// (make it with: /usr/bin/python3 scripts/fixtures/make_dfn3_archive.py --full).
// Pin to one core for stable figures: taskset -c 1 build/release/Benchmarks/Dfn3/dfn3_bench
#include <benchmark/benchmark.h>

#include <algorithm>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "NCCore/Engines/DFN3Suppressor.h"
#include "NCCore/Offline/SoundFile.h"
#include "korvel/DFState.h"
#include "korvel/DfConfig.h"
#include "korvel/DfParams.h"
#include "korvel/onnx/StreamingModel.h"

namespace {

namespace fs = std::filesystem;
// Per-frame figures use the thread's CPU time: the benchmark machines are shared, and wall time
// would charge other processes' slices to the frame.
struct Clock {
    static double nowMicros() {
        timespec ts{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
        return static_cast<double>(ts.tv_sec) * 1e6 + static_cast<double>(ts.tv_nsec) * 1e-3;
    }
};

std::string modelPath() {
    if (const char* env = std::getenv("WEXLO_DFN3_BENCH_MODEL")) return env;
    return (fs::path(WEXLO_SOURCE_ROOT) / "build" / "DeepFilterNet3_onnx.tar.gz").string();
}

// Speech with noise from the demo clip, whole frames.
const std::vector<float>& speech() {
    static const std::vector<float> samples = [] {
        fs::path clip = fs::path(WEXLO_SOURCE_ROOT) / "Tests" / "fixtures" / "audio" / "demo_noisy.wav";
        std::vector<float> s;
        if (fs::exists(clip)) {
            wexlo::SoundFile f = wexlo::SoundFile::openForReading(clip);
            s.resize(static_cast<size_t>(f.frames() * f.channels()));
            f.readFrames(s.data(), f.frames());
        } else {
            std::mt19937 rng(1);
            std::normal_distribution<float> d(0.0f, 0.1f);
            s.resize(48000 * 5);
            for (float& v : s) v = d(rng);
        }
        s.resize(s.size() / 480 * 480);
        return s;
    }();
    return samples;
}

struct Percentiles {
    double median_us = 0, p99_us = 0, mean_us = 0;
};

Percentiles percentiles(std::vector<double> us) {
    if (us.empty()) return {};
    double sum = 0;
    for (double v : us) sum += v;
    std::sort(us.begin(), us.end());
    return {us[us.size() / 2], us[std::min(us.size() - 1, us.size() * 99 / 100)], sum / static_cast<double>(us.size())};
}

Percentiles report(benchmark::State& state, const std::vector<double>& us) {
    Percentiles p = percentiles(us);
    state.counters["median_us"] = p.median_us;
    state.counters["p99_us"] = p.p99_us;
    state.counters["mean_us"] = p.mean_us;
    return p;
}

Percentiles g_engine, g_graphs;

// Which stages the engine runs on each frame of the clip: the bare-graph loop replays the same
// pattern, so both loops do the same network work and differ only by the glue.
struct StagePlan {
    std::vector<bool> erb, df;
};
const StagePlan& stagePlan() {
    static const StagePlan plan = [] {
        StagePlan p;
        wexlo::DFN3Suppressor engine(modelPath(), 100.0f);
        const std::vector<float>& x = speech();
        std::vector<float> frame(480);
        for (size_t at = 0; at < x.size(); at += 480) {
            std::copy_n(x.data() + at, 480, frame.data());
            engine.process(frame.data(), 480);
            const float l = engine.lastLocalSNR();
            const bool stage1 = !(l > 35.0f) && !(l < -15.0f);
            p.erb.push_back(stage1);
            p.df.push_back(stage1);
        }
        return p;
    }();
    return plan;
}

void BM_DFN3SuppressorProcess(benchmark::State& state) {
    if (!fs::exists(modelPath())) {
        state.SkipWithError(("no model archive at " + modelPath()).c_str());
        return;
    }
    wexlo::DFN3Suppressor engine(modelPath(), 100.0f);
    const std::vector<float>& x = speech();
    std::vector<float> frame(480);
    std::vector<double> us;
    us.reserve(1 << 16);
    size_t at = 0;
    for (auto _ : state) {
        std::copy_n(x.data() + at, 480, frame.data());
        const double t0 = Clock::nowMicros();
        engine.process(frame.data(), 480);
        const double t1 = Clock::nowMicros();
        benchmark::DoNotOptimize(frame.data());
        us.push_back(t1 - t0);
        at = (at + 480) % x.size();
    }
    g_engine = report(state, us);
}
BENCHMARK(BM_DFN3SuppressorProcess)->Unit(benchmark::kMicrosecond)->MinTime(3.0);

// The same three graphs with the same declarations, fed the clip's own features, each decoder run
// on the frames where the engine runs it: the cost of the networks alone.
void BM_DFN3BareGraphs(benchmark::State& state) {
    if (!fs::exists(modelPath())) {
        state.SkipWithError(("no model archive at " + modelPath()).c_str());
        return;
    }
    using korvel::onnx::Dim;
    using korvel::onnx::StreamingModel;
    korvel::DfParams params{fs::path(modelPath())};
    const korvel::DfConfig c = korvel::DfConfig::read(params.config);
    const auto E = static_cast<int64_t>(c.nb_erb), F = static_cast<int64_t>(c.nb_df),
               C = static_cast<int64_t>(c.conv_ch), W = static_cast<int64_t>(c.emb_width());
    auto spec = [](const std::vector<uint8_t>& bytes, std::vector<korvel::onnx::InputDecl> in,
                   std::vector<std::string> out) {
        korvel::onnx::ModelSpec s;
        s.bytes.assign(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        s.inputs = std::move(in);
        s.outputs = std::move(out);
        return s;
    };
    auto enc =
        StreamingModel::create(spec(params.enc,
                                    {{"feat_erb", {Dim::fixed(1), Dim::fixed(1), Dim::stream(), Dim::fixed(E)}},
                                     {"feat_spec", {Dim::fixed(1), Dim::fixed(2), Dim::stream(), Dim::fixed(F)}}},
                                    {"e0", "e1", "e2", "e3", "emb", "c0", "lsnr"}));
    auto erb = StreamingModel::create(spec(params.erb_dec,
                                           {{"emb", {Dim::fixed(1), Dim::stream(), Dim::fixed(W)}},
                                            {"e3", {Dim::fixed(1), Dim::fixed(C), Dim::stream(), Dim::fixed(E / 4)}},
                                            {"e2", {Dim::fixed(1), Dim::fixed(C), Dim::stream(), Dim::fixed(E / 4)}},
                                            {"e1", {Dim::fixed(1), Dim::fixed(C), Dim::stream(), Dim::fixed(E / 2)}},
                                            {"e0", {Dim::fixed(1), Dim::fixed(C), Dim::stream(), Dim::fixed(E)}}},
                                           {"m"}));
    auto dfd = StreamingModel::create(spec(params.df_dec,
                                           {{"emb", {Dim::fixed(1), Dim::stream(), Dim::fixed(W)}},
                                            {"c0", {Dim::fixed(1), Dim::fixed(C), Dim::stream(), Dim::fixed(F)}}},
                                           {"coefs"}));
    auto es = enc->new_state(), rs = erb->new_state(), ds = dfd->new_state();
    // The encoder inputs the engine computes for the clip (some kernels' cost depends on the data).
    const std::vector<float>& x = speech();
    const size_t frames = x.size() / 480;
    std::vector<float> allFe(frames * static_cast<size_t>(E)), allFs(frames * static_cast<size_t>(2 * F));
    {
        korvel::DFState dsp(c.sr, c.fft_size, c.hop_size, c.nb_erb, c.min_nb_erb_freqs);
        dsp.init_mean_norm_state();
        dsp.init_unit_norm_state(c.nb_df);
        std::vector<korvel::Complex32> spec(c.n_freqs()), low(c.nb_df);
        for (size_t f = 0; f < frames; ++f) {
            dsp.frame_analysis(std::span(x.data() + f * 480, 480), spec);
            dsp.feat_erb(spec, c.norm_alpha, std::span(allFe.data() + f * c.nb_erb, c.nb_erb));
            dsp.feat_spec(std::span(spec).first(c.nb_df), c.norm_alpha, low);
            for (size_t k = 0; k < c.nb_df; ++k) {
                allFs[f * 2 * c.nb_df + k] = low[k].real();
                allFs[f * 2 * c.nb_df + c.nb_df + k] = low[k].imag();
            }
        }
    }
    std::vector<std::vector<float>> eo;
    for (size_t i = 0; i < enc->output_count(); ++i) eo.emplace_back(enc->output_size(i));
    std::vector<float> gains(erb->output_size(0)), coefs(dfd->output_size(0));
    const StagePlan& plan = stagePlan();
    size_t frameIndex = 0;
    size_t decoderRuns = 0;
    std::vector<double> us;
    us.reserve(1 << 16);
    for (auto _ : state) {
        const bool runErb = plan.erb[frameIndex], runDf = plan.df[frameIndex];
        decoderRuns += runErb;
        const float* fe = allFe.data() + frameIndex * c.nb_erb;
        const float* fs2 = allFs.data() + frameIndex * 2 * c.nb_df;
        const double t0 = Clock::nowMicros();
        const float* ein[] = {fe, fs2};
        float* eout[7];
        for (size_t i = 0; i < 7; ++i) eout[i] = eo[i].data();
        enc->run(*es, ein, eout);
        const float* rin[] = {eo[4].data(), eo[3].data(), eo[2].data(), eo[1].data(), eo[0].data()};
        float* rout[] = {gains.data()};
        if (runErb) erb->run(*rs, rin, rout);
        const float* din[] = {eo[4].data(), eo[5].data()};
        float* dout[] = {coefs.data()};
        if (runDf) dfd->run(*ds, din, dout);
        const double t1 = Clock::nowMicros();
        frameIndex = (frameIndex + 1) % plan.erb.size();
        benchmark::DoNotOptimize(coefs.data());
        us.push_back(t1 - t0);
    }
    g_graphs = report(state, us);
    state.counters["decoder_share"] = static_cast<double>(decoderRuns) / static_cast<double>(us.size());
}
BENCHMARK(BM_DFN3BareGraphs)->Unit(benchmark::kMicrosecond)->MinTime(3.0);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (g_engine.mean_us > 0 && g_graphs.mean_us > 0) {
        std::printf(
            "dfn3 frame: median %.1f us (target <= 350 us), p99 %.1f us; bare graphs median %.1f us; "
            "glue %.1f %% of the frame by mean time (target < 10 %%)\n",
            g_engine.median_us, g_engine.p99_us, g_graphs.median_us,
            100.0 * (g_engine.mean_us - g_graphs.mean_us) / g_engine.mean_us);
    }
    return 0;
}
