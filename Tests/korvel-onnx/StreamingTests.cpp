// The streaming contract on hand-built graphs: delays, padding seen by delayed layers, state.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <new>
#include <nlohmann/json.hpp>

#include "TestModels.h"
#include "korvel/onnx/StreamingModel.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define KORVEL_TEST_COUNT_ALLOCATIONS 0
#else
#define KORVEL_TEST_COUNT_ALLOCATIONS 1
#endif

#if KORVEL_TEST_COUNT_ALLOCATIONS
// The counting operator new below pairs with free() by construction.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
namespace {
std::atomic<bool> gCounting{false};
std::atomic<int> gAllocations{0};
}  // namespace
// Eigen allocates with malloc, everything else with operator new: count both.
extern "C" void* __libc_malloc(std::size_t);
extern "C" void* malloc(std::size_t n) {
    if (gCounting.load(std::memory_order_relaxed)) gAllocations.fetch_add(1, std::memory_order_relaxed);
    return __libc_malloc(n);
}
void* operator new(std::size_t n) {
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#endif

using korvel::onnx::Dim;
using korvel::onnx::InputDecl;
using korvel::onnx::ModelSpec;
using korvel::onnx::StreamingModel;
using testmodels::attrInt;
using testmodels::attrInts;
using testmodels::GraphBuilder;

namespace {

std::vector<float> ramp(size_t n, float scale) {
    std::vector<float> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = scale * static_cast<float>((i * 7) % 11) - 0.3f;
    return v;
}

// x [1, 2, S, 3] -> look-ahead pad (-2, +2 along S) -> causal conv (time pad 2) with bias -> Tanh
// -> transpose to [S, 1, ...] -> GRU. Every layer after the pad runs delayed by two frames.
GraphBuilder delayedStack() {
    GraphBuilder g;
    g.input("x", {1, 2, -1, 3});
    g.initializerInt("pads", {8}, {0, 0, -2, 0, 0, 0, 2, 0});
    g.node("Pad", {"x", "pads"}, {"xp"}, "lookahead");
    g.initializer("w", {2, 2, 3, 1}, ramp(12, 0.2f));
    g.initializer("b", {2}, {0.7f, -0.4f});
    auto& conv = g.node("Conv", {"xp", "w", "b"}, {"c"}, "conv");
    attrInts(conv, "pads", {2, 0, 0, 0});
    g.node("Tanh", {"c"}, {"t"});
    auto& tr = g.node("Transpose", {"t"}, {"tt"});
    attrInts(tr, "perm", {2, 0, 1, 3});  // [S, 1, 2, 3]
    g.initializerInt("shape", {3}, {0, 1, 6});
    g.node("Reshape", {"tt", "shape"}, {"seq"});
    g.initializer("W", {1, 12, 6}, ramp(72, 0.1f));
    g.initializer("R", {1, 12, 4}, ramp(48, -0.1f));
    g.initializer("B", {1, 24}, ramp(24, 0.05f));
    auto& gru = g.node("GRU", {"seq", "W", "R", "B"}, {"y"}, "gru");
    attrInt(gru, "hidden_size", 4);
    attrInt(gru, "linear_before_reset", 1);
    g.output("y");
    g.output("c");
    return g;
}

const std::vector<InputDecl> kStackInputs = {{"x", {Dim::fixed(1), Dim::fixed(2), Dim::stream(), Dim::fixed(3)}}};

TEST(Streaming, DelayedLayersSeePaddingAndStateStartsWithTheStream) {
    auto m = StreamingModel::create(ModelSpec{delayedStack().bytes(), kStackInputs, {"y", "c"}, nullptr});
    EXPECT_EQ(m->output_delay(0), 2);
    EXPECT_EQ(m->output_delay(1), 2);
    EXPECT_EQ(m->output_shape(0), (std::vector<int64_t>{1, 1, 1, 4}));
    for (int64_t T : {1, 2, 3, 7, 20}) {
        const auto x = testmodels::randomData(static_cast<size_t>(6 * T), static_cast<uint32_t>(T));
        testmodels::expectStreamingMatchesOffline(*m, kStackInputs, {x}, T, 1e-5f);
    }
}

TEST(Streaming, PaddingValueFillsFramesBeforeTheStart) {
    GraphBuilder g;
    g.input("x", {1, -1, 2});
    g.initializerInt("pads", {6}, {0, 3, 1, 0, 0, 0});
    g.initializer("v", {}, {0.5f});
    g.node("Pad", {"x", "pads", "v"}, {"p"}, "pad");
    g.node("Exp", {"x"}, {"e"});  // a second, undelayed path joined after the pad
    g.initializerInt("pads2", {6}, {0, 3, 1, 0, 0, 0});
    g.node("Pad", {"e", "pads2", "v"}, {"pe"});
    g.node("Mul", {"p", "pe"}, {"y"});
    g.output("y");
    const std::vector<InputDecl> decl = {{"x", {Dim::fixed(1), Dim::stream(), Dim::fixed(2)}}};
    auto m = StreamingModel::create(ModelSpec{g.bytes(), decl, {"y"}, nullptr});
    EXPECT_EQ(m->output_delay(0), 0);
    for (int64_t T : {1, 5, 9})
        testmodels::expectStreamingMatchesOffline(*m, decl, {testmodels::randomData(2 * T, 3)}, T, 1e-5f);
}

TEST(Streaming, ResetAndSeparateStatesReproduceTheStream) {
    auto m = StreamingModel::create(ModelSpec{delayedStack().bytes(), kStackInputs, {"y", "c"}, nullptr});
    const int64_t T = 12;
    const auto x = testmodels::randomData(6 * T, 9);
    auto runAll = [&](korvel::onnx::StreamingState& s) {
        std::vector<float> trace, in(6), y(m->output_size(0)), c(m->output_size(1));
        for (int64_t n = 0; n < T; ++n) {
            for (int ch = 0; ch < 2; ++ch)
                for (int f = 0; f < 3; ++f) in[ch * 3 + f] = x[(ch * T + n) * 3 + f];
            const float* ip[] = {in.data()};
            float* op[] = {y.data(), c.data()};
            m->run(s, ip, op);
            trace.insert(trace.end(), y.begin(), y.end());
            trace.insert(trace.end(), c.begin(), c.end());
        }
        return trace;
    };
    auto a = m->new_state();
    auto b = m->new_state();
    const auto first = runAll(*a);
    EXPECT_EQ(a->frames(), T);
    a->reset();
    EXPECT_EQ(runAll(*a), first);
    EXPECT_EQ(runAll(*b), first);
}

TEST(Streaming, TimedRunsMatchPlainRunsAndLabelEveryStep) {
    auto m = StreamingModel::create(ModelSpec{delayedStack().bytes(), kStackInputs, {"y", "c"}, nullptr});
    const auto& labels = m->step_labels();
    auto has = [&](const std::string& l) { return std::find(labels.begin(), labels.end(), l) != labels.end(); };
    EXPECT_TRUE(has("Pad lookahead") && has("Conv conv") && has("GRU gru")) << ::testing::PrintToString(labels);
    std::vector<double> seconds(labels.size(), 0.0);
    auto plain = m->new_state(), timed = m->new_state();
    std::vector<float> y1(m->output_size(0)), c1(m->output_size(1)), y2(y1.size()), c2(c1.size());
    for (int n = 0; n < 6; ++n) {
        const auto in = testmodels::randomData(6, static_cast<uint32_t>(n + 1));
        const float* ip[] = {in.data()};
        float* op1[] = {y1.data(), c1.data()};
        float* op2[] = {y2.data(), c2.data()};
        m->run(*plain, ip, op1);
        m->run_timed(*timed, ip, op2, seconds.data());
        ASSERT_EQ(y1, y2);
        ASSERT_EQ(c1, c2);
    }
    EXPECT_EQ(timed->frames(), 6);
    double total = 0.0;
    for (double t : seconds) {
        EXPECT_GE(t, 0.0);
        total += t;
    }
    EXPECT_GT(total, 0.0);
}

#if KORVEL_TEST_COUNT_ALLOCATIONS
TEST(Streaming, RunAllocatesNothing) {
    auto m = StreamingModel::create(ModelSpec{delayedStack().bytes(), kStackInputs, {"y", "c"}, nullptr});
    auto s = m->new_state();
    std::vector<float> in(6, 0.25f), y(m->output_size(0)), c(m->output_size(1));
    const float* ip[] = {in.data()};
    float* op[] = {y.data(), c.data()};
    gAllocations = 0;
    gCounting = true;
    for (int n = 0; n < 10; ++n) m->run(*s, ip, op);
    gCounting = false;
    EXPECT_EQ(gAllocations.load(), 0);

    // The small archive's graphs: matrix products, grouped linear layers, GRUs, transposed convs.
    const auto dir = std::filesystem::path(WEXLO_SOURCE_ROOT) / "Tests/fixtures/korvel/dfn3_small_ref";
    for (const char* graph : {"enc", "erb_dec", "df_dec"}) {
        std::ifstream f(dir / graph / "meta.json");
        const auto meta = nlohmann::json::parse(f);
        ModelSpec spec;
        spec.bytes =
            testmodels::archiveMember((dir / "../dfn3_small.tar.gz").string(), meta["graph"].get<std::string>());
        for (const auto& in : meta["inputs"]) {
            InputDecl d{in["name"].get<std::string>(), {}};
            for (const auto& dim : in["shape"])
                d.shape.push_back(dim.is_string() ? Dim::stream() : Dim::fixed(dim.get<int64_t>()));
            spec.inputs.push_back(d);
        }
        for (const auto& o : meta["outputs"]) spec.outputs.push_back(o.get<std::string>());
        auto g = StreamingModel::create(spec);
        auto gs = g->new_state();
        std::vector<std::vector<float>> ins, outs;
        std::vector<const float*> gi;
        std::vector<float*> go;
        for (size_t k = 0; k < g->input_count(); ++k) ins.emplace_back(g->input_size(k), 0.3f);
        for (size_t k = 0; k < g->output_count(); ++k) outs.emplace_back(g->output_size(k), 0.f);
        for (auto& v : ins) gi.push_back(v.data());
        for (auto& v : outs) go.push_back(v.data());
        gAllocations = 0;
        gCounting = true;
        for (int n = 0; n < 5; ++n) g->run(*gs, gi.data(), go.data());
        gCounting = false;
        EXPECT_EQ(gAllocations.load(), 0) << graph;
    }
}
#endif

TEST(Streaming, EditAppendsAChannelReduction) {
    GraphBuilder g;
    g.input("x", {2, -1, 4});
    g.node("Sigmoid", {"x"}, {"y"});
    g.output("y");
    ModelSpec spec{
        g.bytes(), {{"x", {Dim::fixed(2), Dim::stream(), Dim::fixed(4)}}}, {"m"}, [](::onnx::ModelProto& mp) {
            auto* n = mp.mutable_graph()->add_node();
            n->set_op_type("ReduceMax");
            n->set_name("reduce_mask_max");
            n->add_input("y");
            n->add_output("m");
            attrInts(*n, "axes", {0});
            attrInt(*n, "keepdims", 1);
        }};
    auto m = StreamingModel::create(spec);
    EXPECT_EQ(m->output_shape(0), (std::vector<int64_t>{1, 1, 4}));
    auto s = m->new_state();
    const std::vector<float> in = {0.f, 1.f, -2.f, 3.f, 1.f, -1.f, 4.f, 0.f};
    std::vector<float> out(4);
    const float* ip[] = {in.data()};
    float* op[] = {out.data()};
    m->run(*s, ip, op);
    for (int i = 0; i < 4; ++i) EXPECT_FLOAT_EQ(out[i], 1.f / (1.f + std::exp(-std::max(in[i], in[4 + i]))));
}

}  // namespace
