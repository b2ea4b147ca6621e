// Per-frame run of the three graphs of a DeepFilterNet3-family archive (encoder, ERB decoder,
// DF decoder), as the frame processor runs them. Archive from KORVEL_DFN3_ARCHIVE, made by
// scripts/fixtures/make_dfn3_archive.py --full. Reports median and p99 per frame, arena and
// weight bytes, and the bits per product weight (KORVEL_ONNX_WEIGHTS picks them, as at any creation).
//
// BM_Dfn3Frame runs frames back to back, so the weights stay in cache as far as it holds them.
// BM_Dfn3FrameCold runs them as a route does: one every 10 ms, with other memory traffic in
// between (KORVEL_BENCH_TRAFFIC_MB, default 16: eight times this machine's 2 MB of L2 per core),
// so each frame finds its weights out of the core's caches.
#include <archive.h>
#include <archive_entry.h>
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <sstream>
#include <string>

#include "korvel/onnx/StreamingModel.h"

using korvel::onnx::Dim;
using korvel::onnx::ModelSpec;
using korvel::onnx::StreamingModel;

namespace {

std::map<std::string, std::string> readArchive(const std::string& path) {
    std::map<std::string, std::string> files;
    struct archive* a = archive_read_new();
    archive_read_support_filter_gzip(a);
    archive_read_support_format_tar(a);
    if (archive_read_open_filename(a, path.c_str(), 1 << 16) == ARCHIVE_OK) {
        struct archive_entry* e;
        while (archive_read_next_header(a, &e) == ARCHIVE_OK) {
            std::string data(static_cast<size_t>(archive_entry_size(e)), '\0');
            archive_read_data(a, data.data(), data.size());
            files[archive_entry_pathname(e)] = std::move(data);
        }
    }
    archive_read_free(a);
    return files;
}

int64_t iniValue(const std::string& ini, const std::string& key) {
    std::istringstream in(ini);
    std::string line;
    while (std::getline(in, line)) {
        const auto eq = line.find('=');
        if (eq == std::string::npos) continue;
        std::string k = line.substr(0, eq);
        k.erase(k.find_last_not_of(" \t") + 1);
        if (k == key) return std::stoll(line.substr(eq + 1));
    }
    throw std::runtime_error("missing key " + key);
}

Dim f(int64_t v) { return Dim::fixed(v); }

struct Graphs {
    std::shared_ptr<const StreamingModel> enc, erb, df;
};

Graphs load(const std::string& path) {
    auto files = readArchive(path);
    if (files.empty()) throw std::runtime_error("cannot read " + path);
    const std::string& ini = files["config.ini"];
    const int64_t nbErb = iniValue(ini, "nb_erb"), nbDf = iniValue(ini, "nb_df"), ch = iniValue(ini, "conv_ch");
    const int64_t w = ch * nbErb / 4;
    const Dim S = Dim::stream();
    Graphs g;
    g.enc = StreamingModel::create(
        ModelSpec{files["enc.onnx"],
                  {{"feat_erb", {f(1), f(1), S, f(nbErb)}}, {"feat_spec", {f(1), f(2), S, f(nbDf)}}},
                  {"e0", "e1", "e2", "e3", "emb", "c0", "lsnr"},
                  nullptr});
    g.erb = StreamingModel::create(ModelSpec{files["erb_dec.onnx"],
                                             {{"emb", {f(1), S, f(w)}},
                                              {"e3", {f(1), f(ch), S, f(nbErb / 4)}},
                                              {"e2", {f(1), f(ch), S, f(nbErb / 4)}},
                                              {"e1", {f(1), f(ch), S, f(nbErb / 2)}},
                                              {"e0", {f(1), f(ch), S, f(nbErb)}}},
                                             {"m"},
                                             nullptr});
    g.df = StreamingModel::create(ModelSpec{
        files["df_dec.onnx"], {{"emb", {f(1), S, f(w)}}, {"c0", {f(1), f(ch), S, f(nbDf)}}}, {"coefs"}, nullptr});
    return g;
}

struct Buffers {
    std::vector<std::vector<float>> in, out;
    std::vector<const float*> ip;
    std::vector<float*> op;
    explicit Buffers(const StreamingModel& m) {
        for (size_t i = 0; i < m.input_count(); ++i) in.emplace_back(m.input_size(i), 0.1f);
        for (size_t i = 0; i < m.output_count(); ++i) out.emplace_back(m.output_size(i), 0.f);
        for (auto& v : in) ip.push_back(v.data());
        for (auto& v : out) op.push_back(v.data());
    }
};

struct Frame {
    Graphs g;
    std::unique_ptr<korvel::onnx::StreamingState> se, sr, sd;
    std::unique_ptr<Buffers> be, br, bd;
    uint32_t seed = 1;

    explicit Frame(Graphs graphs) : g(std::move(graphs)) {
        se = g.enc->new_state();
        sr = g.erb->new_state();
        sd = g.df->new_state();
        be = std::make_unique<Buffers>(*g.enc);
        br = std::make_unique<Buffers>(*g.erb);
        bd = std::make_unique<Buffers>(*g.df);
    }
    void newInput() {
        for (auto& v : be->in)
            for (auto& x : v) x = static_cast<float>((seed = seed * 1664525u + 1013904223u) >> 8) / 16777216.f - 0.5f;
    }
    // Microseconds for the three graphs on one frame.
    double run() {
        const auto t0 = std::chrono::steady_clock::now();
        g.enc->run(*se, be->ip.data(), be->op.data());
        // Decoders take the encoder's outputs: emb, e3, e2, e1, e0 and emb, c0.
        const float* erbIn[] = {be->op[4], be->op[3], be->op[2], be->op[1], be->op[0]};
        g.erb->run(*sr, erbIn, br->op.data());
        const float* dfIn[] = {be->op[4], be->op[5]};
        g.df->run(*sd, dfIn, bd->op.data());
        const auto t1 = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(bd->op[0][0]);
        return std::chrono::duration<double, std::micro>(t1 - t0).count();
    }
};

bool loadOrSkip(benchmark::State& state, Graphs& g) {
    const char* env = std::getenv("KORVEL_DFN3_ARCHIVE");
    try {
        g = load(env ? env : "build/bench/dfn3_full.tar.gz");
        return true;
    } catch (const std::exception& e) {
        state.SkipWithError(e.what());
        return false;
    }
}

void report(benchmark::State& state, const Graphs& g, std::vector<double>& times) {
    if (times.empty()) return;
    std::sort(times.begin(), times.end());
    state.counters["median_us"] = times[times.size() / 2];
    state.counters["p99_us"] = times[std::min(times.size() - 1, times.size() * 99 / 100)];
    state.counters["arena_bytes"] =
        static_cast<double>(g.enc->arena_bytes() + g.erb->arena_bytes() + g.df->arena_bytes());
    state.counters["weight_bytes"] =
        static_cast<double>(g.enc->weight_bytes() + g.erb->weight_bytes() + g.df->weight_bytes());
    state.counters["rtf_median"] = times[times.size() / 2] / 10000.0;  // one frame is 10 ms of audio
    const korvel::onnx::WeightPrecision p = g.enc->weight_precision();
    state.counters["weight_bits"] = p == korvel::onnx::WeightPrecision::int8   ? 8
                                    : p == korvel::onnx::WeightPrecision::fp16 ? 16
                                                                               : 32;
}

void BM_Dfn3Frame(benchmark::State& state) {
    Graphs g;
    if (!loadOrSkip(state, g)) return;
    Frame frame(g);
    std::vector<double> times;
    times.reserve(1 << 16);
    for (auto _ : state) {
        frame.newInput();
        times.push_back(frame.run());
    }
    report(state, g, times);
}
BENCHMARK(BM_Dfn3Frame)->Unit(benchmark::kMicrosecond)->MinTime(3.0);

void BM_Dfn3FrameCold(benchmark::State& state) {
    Graphs g;
    if (!loadOrSkip(state, g)) return;
    Frame frame(g);
    const char* mb = std::getenv("KORVEL_BENCH_TRAFFIC_MB");
    std::vector<uint64_t> traffic(static_cast<size_t>(mb ? std::atoi(mb) : 16) << 17, 1);
    // Without the sleep the core stays busy: what the traffic alone costs, apart from idling.
    const bool sleep = std::getenv("KORVEL_BENCH_NO_SLEEP") == nullptr;
    std::vector<double> times;
    auto next = std::chrono::steady_clock::now();
    for (auto _ : state) {
        state.PauseTiming();
        frame.newInput();
        // What else runs between two frames: a pass that reads and writes every cache line.
        for (size_t i = 0; i < traffic.size(); i += 8) traffic[i] += traffic[i / 2];
        benchmark::DoNotOptimize(traffic.data());
        next += std::chrono::milliseconds(10);
        if (sleep) std::this_thread::sleep_until(next);
        state.ResumeTiming();
        times.push_back(frame.run());
    }
    report(state, g, times);
    state.counters["traffic_bytes"] = static_cast<double>(traffic.size() * sizeof(uint64_t));
}
// 500 frames: five seconds of audio in real time.
BENCHMARK(BM_Dfn3FrameCold)->Unit(benchmark::kMicrosecond)->Iterations(500);

// Each graph alone, with the time of each step, to see where the time goes.
void BM_Dfn3Graph(benchmark::State& state) {
    Graphs g;
    if (!loadOrSkip(state, g)) return;
    const StreamingModel& m = state.range(0) == 0 ? *g.enc : state.range(0) == 1 ? *g.erb : *g.df;
    const char* name = state.range(0) == 0 ? "enc" : state.range(0) == 1 ? "erb_dec" : "df_dec";
    auto s = m.new_state();
    Buffers b(m);
    std::vector<double> seconds(m.step_labels().size(), 0.0);
    for (auto _ : state) m.run_timed(*s, b.ip.data(), b.op.data(), seconds.data());
    state.SetLabel(name);
    // The costliest steps, on stderr so that the JSON on stdout stays clean.
    std::vector<size_t> order(seconds.size());
    for (size_t j = 0; j < order.size(); ++j) order[j] = j;
    std::sort(order.begin(), order.end(), [&](size_t a, size_t c) { return seconds[a] > seconds[c]; });
    const double frames = static_cast<double>(state.iterations());
    std::fprintf(stderr, "%s: costliest steps, us per frame\n", name);
    for (size_t j = 0; j < order.size() && j < 12; ++j)
        std::fprintf(stderr, "  %8.2f  %s\n", seconds[order[j]] * 1e6 / frames, m.step_labels()[order[j]].c_str());
}
BENCHMARK(BM_Dfn3Graph)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
