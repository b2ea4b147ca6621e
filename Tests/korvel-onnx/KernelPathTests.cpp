// The SIMD kernels (AVX-512, and AVX2 alone with KORVEL_ONNX_NO_AVX512=1), with float, half and
// 8-bit weights, against the portable ones (KORVEL_ONNX_PORTABLE=1 at creation), on shapes
// that leave partial panels: linear layer, GRUs with and without linear_before_reset, a strided conv;
// and both activation paths against the standard library.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <limits>
#include <ostream>
#include <string>
#include <tuple>

#include "TestModels.h"
#include "korvel/onnx/StreamingModel.h"

using korvel::onnx::Dim;
using korvel::onnx::InputDecl;
using korvel::onnx::ModelSpec;
using korvel::onnx::StreamingModel;
using korvel::onnx::WeightPrecision;
using testmodels::attrInt;
using testmodels::attrInts;
using testmodels::GraphBuilder;

namespace {

std::vector<float> weights(size_t n, uint32_t seed) {
    auto v = testmodels::randomData(n, seed);
    for (float& x : v) x *= 0.2f;
    return v;
}

// x [1, S, 70] -> MatMul [70, 100] -> GRU(40, lbr 1) -> GRU(72, lbr 0) = y;
// x as [1, 7, S, 10] -> causal Conv 48x7x(2x3), freq stride 2 = c;
// x as [1, 2, S, 35] -> causal Conv 10x2x(2x7) = d;
// x as [1, 7, S, 10] -> depthwise Conv (1x3), freq stride 2 = e, and ConvTranspose to 14 channels = f.
GraphBuilder productStack() {
    GraphBuilder g;
    g.input("x", {1, -1, 70});
    g.initializer("lin", {70, 100}, weights(7000, 1));
    g.node("MatMul", {"x", "lin"}, {"a"});
    auto& tr = g.node("Transpose", {"a"}, {"at"});
    attrInts(tr, "perm", {1, 0, 2});  // [S, 1, 100]
    g.initializer("W1", {1, 120, 100}, weights(12000, 2));
    g.initializer("R1", {1, 120, 40}, weights(4800, 3));
    g.initializer("B1", {1, 240}, weights(240, 4));
    auto& gru1 = g.node("GRU", {"at", "W1", "R1", "B1"}, {"h1"}, "gru1");
    attrInt(gru1, "hidden_size", 40);
    attrInt(gru1, "linear_before_reset", 1);
    g.initializerInt("shape", {3}, {0, 1, 40});
    g.node("Reshape", {"h1", "shape"}, {"s1"});
    g.initializer("W2", {1, 216, 40}, weights(8640, 5));
    g.initializer("R2", {1, 216, 72}, weights(15552, 6));
    g.initializer("B2", {1, 432}, weights(432, 7));
    auto& gru2 = g.node("GRU", {"s1", "W2", "R2", "B2"}, {"y"}, "gru2");
    attrInt(gru2, "hidden_size", 72);
    g.initializerInt("split", {4}, {0, 0, 7, 10});
    g.node("Reshape", {"x", "split"}, {"xs"});
    auto& chans = g.node("Transpose", {"xs"}, {"xi"});
    attrInts(chans, "perm", {0, 2, 1, 3});  // [1, 7, S, 10]
    g.initializer("cw", {48, 7, 2, 3}, weights(2016, 8));
    g.initializer("cb", {48}, weights(48, 9));
    auto& conv = g.node("Conv", {"xi", "cw", "cb"}, {"c"}, "conv");
    attrInts(conv, "pads", {1, 1, 0, 1});
    attrInts(conv, "strides", {1, 2});
    // 10 channels and 29 pixels leave partial channel blocks and a partial pixel vector.
    g.initializerInt("split2", {4}, {0, 0, 2, 35});
    g.node("Reshape", {"x", "split2"}, {"xs2"});
    auto& chans2 = g.node("Transpose", {"xs2"}, {"xi2"});
    attrInts(chans2, "perm", {0, 2, 1, 3});  // [1, 2, S, 35]
    g.initializer("dw", {10, 2, 2, 7}, weights(280, 10));
    g.initializer("db", {10}, weights(10, 11));
    auto& conv2 = g.node("Conv", {"xi2", "dw", "db"}, {"d"}, "conv2");
    attrInts(conv2, "pads", {1, 0, 0, 0});
    // Depthwise (one channel per group: plain loops) and transposed, both frequency-strided.
    g.initializer("ew", {7, 1, 1, 3}, weights(21, 12));
    g.initializer("eb", {7}, weights(7, 13));
    auto& dwc = g.node("Conv", {"xi", "ew", "eb"}, {"e"}, "depthwise");
    attrInt(dwc, "group", 7);
    attrInts(dwc, "pads", {0, 1, 0, 1});
    attrInts(dwc, "strides", {1, 2});
    g.initializer("fw", {7, 2, 1, 3}, weights(42, 14));
    auto& tc = g.node("ConvTranspose", {"xi", "fw"}, {"f"}, "transposed");
    attrInt(tc, "group", 7);
    attrInts(tc, "pads", {0, 1, 0, 1});
    attrInts(tc, "strides", {1, 2});
    attrInts(tc, "output_padding", {0, 1});
    g.output("y");
    g.output("c");
    g.output("d");
    g.output("e");
    g.output("f");
    return g;
}

// Kernels are built at creation (and by offline evaluation) under these variables.
struct EnvScope {
    const char* name;
    explicit EnvScope(const char* n) : name(n) {
        if (name) setenv(name, "1", 1);
    }
    ~EnvScope() {
        if (name) unsetenv(name);
    }
};
struct PortableScope : EnvScope {
    PortableScope() : EnvScope("KORVEL_ONNX_PORTABLE") {}
};
// The SIMD paths, each against the portable kernels; a path the CPU lacks is reported as skipped.
struct SimdPath {
    const char* name;
    const char* cap;  // variable that stops the kernels short of a better path
    bool (*available)();
};
const SimdPath kPaths[] = {
    {"AVX512", nullptr, [] { return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("f16c") != 0; }},
    {"AVX2", "KORVEL_ONNX_NO_AVX512",
     [] {
         return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") && __builtin_cpu_supports("f16c") != 0;
     }},
};

// Streams x [1, T, 70] frame by frame; each output's frames concatenated.
std::vector<std::vector<float>> streamed(const StreamingModel& m, const std::vector<float>& x, int64_t T) {
    auto s = m.new_state();
    std::vector<std::vector<float>> trace(m.output_count()), out(m.output_count());
    std::vector<float*> op;
    for (size_t o = 0; o < m.output_count(); ++o) {
        out[o].resize(m.output_size(o));
        op.push_back(out[o].data());
    }
    for (int64_t n = 0; n < T; ++n) {
        const float* ip[] = {x.data() + n * 70};
        m.run(*s, ip, op.data());
        for (size_t o = 0; o < out.size(); ++o) trace[o].insert(trace[o].end(), out[o].begin(), out[o].end());
    }
    return trace;
}
void PrintTo(const SimdPath& p, std::ostream* os) { *os << p.name; }

class KernelPath : public ::testing::TestWithParam<std::tuple<SimdPath, WeightPrecision>> {};

TEST_P(KernelPath, SimdAndPortableProductsAgree) {
    const auto [path, precision] = GetParam();
    if (!path.available()) GTEST_SKIP() << "the CPU lacks the " << path.name << " path";
    const std::vector<InputDecl> decl = {{"x", {Dim::fixed(1), Dim::stream(), Dim::fixed(70)}}};
    ModelSpec spec{productStack().bytes(), decl, {"y", "c", "d", "e", "f"}, nullptr};
    spec.weights = precision;
    std::shared_ptr<const StreamingModel> portable;
    {
        PortableScope scope;
        portable = StreamingModel::create(spec);
    }
    const int64_t T = 12;
    const auto x = testmodels::randomData(static_cast<size_t>(70 * T), 11);
    const auto b = streamed(*portable, x, T);
    {
        EnvScope scope(path.cap);
        auto simd = StreamingModel::create(spec);
        EXPECT_EQ(simd->weight_precision(), precision);
        const auto a = streamed(*simd, x, T);
        ASSERT_EQ(a.size(), b.size());
        for (size_t o = 0; o < a.size(); ++o) {
            ASSERT_EQ(a[o].size(), b[o].size());
            for (size_t i = 0; i < a[o].size(); ++i)
                ASSERT_NEAR(a[o][i], b[o][i], 1e-5f * (1.f + std::fabs(b[o][i]))) << o << " element " << i;
        }
        // Deterministic, and streams as it runs offline.
        EXPECT_EQ(streamed(*simd, x, T), a);
        testmodels::expectStreamingMatchesOffline(*simd, decl, {x}, T, 1e-5f);
    }
    EXPECT_EQ(streamed(*portable, x, T), b);
    PortableScope scope;
    testmodels::expectStreamingMatchesOffline(*portable, decl, {x}, T, 1e-5f);
}

// Stored weights really are what the products read: the model differs from the full one (by a
// little), and its product and recurrent weights (lin: 7000 floats, 100 columns padded to 104, and
// the two GRUs' packed W and R) take half the bytes in halves, a quarter plus a scale per column
// in 8 bits.
TEST(KernelPaths, StoredWeightsAreRoundedAndTakeFewerBytes) {
    struct Case {
        WeightPrecision weights;
        const char* name;
        size_t bytesPercentAtMost;
        double tolerance;
    };
    const std::vector<InputDecl> decl = {{"x", {Dim::fixed(1), Dim::stream(), Dim::fixed(70)}}};
    ModelSpec spec{productStack().bytes(), decl, {"y"}, nullptr};
    spec.weights = WeightPrecision::fp32;
    auto full = StreamingModel::create(spec);
    const int64_t T = 12;
    const auto x = testmodels::randomData(static_cast<size_t>(70 * T), 11);
    const auto a = streamed(*full, x, T)[0];
    for (const Case& c : {Case{WeightPrecision::fp16, "fp16", 60, testmodels::kHalfWeightsTolerance},
                          Case{WeightPrecision::int8, "int8", 35, 2e-2}}) {
        spec.weights = c.weights;
        auto stored = StreamingModel::create(spec);
        EXPECT_LT(stored->weight_bytes(), full->weight_bytes() * c.bytesPercentAtMost / 100) << c.name;
        const auto b = streamed(*stored, x, T)[0];
        EXPECT_NE(a, b) << c.name;
        const double rel = testmodels::relativeRms(b, a);
        EXPECT_LE(rel, c.tolerance) << c.name;
        std::printf("%s against full precision, product stack: relative RMS %.2e\n", c.name, rel);
    }
}

// Weights that are whole multiples of their column's largest magnitude / 127 are stored exactly,
// so every path gives the float result: any slip in the layout, the scales or the tails shows.
// 100 columns leave a partial panel of 36 (an odd number of eights); one column is all zero.
TEST(KernelPaths, Int8WeightsOnTheScaleGridGiveTheFloatResultOnEveryPath) {
    const int64_t K = 37, N = 100;
    std::vector<float> w(static_cast<size_t>(K * N));
    for (int64_t r = 0; r < K; ++r)
        for (int64_t c = 0; c < N; ++c) {
            const float step = 0.003f * static_cast<float>(1 + c % 7);
            const int q = r == c % K ? (c % 2 ? 127 : -127) : static_cast<int>((r * 31 + c * 17) % 255) - 127;
            w[static_cast<size_t>(r * N + c)] = c == 5 ? 0.f : step * static_cast<float>(q);
        }
    GraphBuilder g;
    g.input("x", {1, -1, K});
    g.initializer("w", {K, N}, w);
    g.node("MatMul", {"x", "w"}, {"y"});
    g.output("y");
    ModelSpec spec{g.bytes(), {{"x", {Dim::fixed(1), Dim::stream(), Dim::fixed(K)}}}, {"y"}, nullptr};
    const auto x = testmodels::randomData(static_cast<size_t>(K), 31);
    auto once = [&](const StreamingModel& m) {
        std::vector<float> y(static_cast<size_t>(N));
        auto s = m.new_state();
        const float* ip[] = {x.data()};
        float* op[] = {y.data()};
        m.run(*s, ip, op);
        return y;
    };
    spec.weights = WeightPrecision::fp32;
    const auto want = once(*StreamingModel::create(spec));
    spec.weights = WeightPrecision::int8;
    spec.output_weights = WeightPrecision::int8;  // the product writes the output itself
    auto check = [&](const char* path) {
        auto m = StreamingModel::create(spec);
        ASSERT_EQ(m->weight_precision(), WeightPrecision::int8);
        const auto got = once(*m);
        EXPECT_EQ(got[5], 0.f) << path;
        for (int64_t c = 0; c < N; ++c)
            EXPECT_NEAR(got[c], want[c], 1e-5f * (1.f + std::fabs(want[c]))) << path << " column " << c;
    };
    for (const SimdPath& p : kPaths)
        if (p.available()) {
            EnvScope scope(p.cap);
            check(p.name);
        }
    PortableScope scope;
    check("portable");
}

// A weight beyond the half range (65504) would turn into infinity: that matrix keeps floats.
TEST(KernelPaths, WeightsBeyondTheHalfRangeStayFloats) {
    GraphBuilder g;
    g.input("x", {1, -1, 40});
    auto w = weights(40 * 32, 21);
    w[77] = 1e5f;
    g.initializer("w", {40, 32}, w);
    g.node("MatMul", {"x", "w"}, {"y"});
    g.output("y");
    ModelSpec spec{g.bytes(), {{"x", {Dim::fixed(1), Dim::stream(), Dim::fixed(40)}}}, {"y"}, nullptr};
    spec.weights = WeightPrecision::fp32;
    auto full = StreamingModel::create(spec);
    spec.weights = WeightPrecision::fp16;
    auto half = StreamingModel::create(spec);
    EXPECT_EQ(half->weight_bytes(), full->weight_bytes());
    // 8-bit storage takes any finite weight: this one only widens its column's scale.
    spec.weights = WeightPrecision::int8;
    spec.output_weights = WeightPrecision::int8;
    EXPECT_LT(StreamingModel::create(spec)->weight_bytes(), full->weight_bytes() / 2);
    const auto x = testmodels::randomData(40 * 4, 22);
    std::vector<float> a(32), b(32);
    auto sa = full->new_state(), sb = half->new_state();
    for (int n = 0; n < 4; ++n) {
        const float* ip[] = {x.data() + 40 * n};
        float* oa[] = {a.data()};
        float* ob[] = {b.data()};
        full->run(*sa, ip, oa);
        half->run(*sb, ip, ob);
        EXPECT_EQ(a, b) << "frame " << n;
    }
}

// With 8-bit weights, the product whose result only passes elementwise and layout operators on
// the way to an output keeps halves, unless asked otherwise; the one behind it takes 8 bits. The
// offline run stores them alike, so the stream still matches it.
TEST(KernelPaths, Int8KeepsHalvesForTheProductThatWritesAnOutput) {
    const int64_t K = 40, H = 64, N = 48;
    GraphBuilder g;
    g.input("x", {1, -1, K});
    g.initializer("w1", {K, H}, weights(K * H, 41));
    g.initializer("w2", {H, N}, weights(H * N, 42));
    g.node("MatMul", {"x", "w1"}, {"h"});
    g.node("Relu", {"h"}, {"r"});
    g.node("MatMul", {"r", "w2"}, {"p"});
    g.node("Tanh", {"p"}, {"y"});
    g.output("y");
    const std::vector<InputDecl> decl = {{"x", {Dim::fixed(1), Dim::stream(), Dim::fixed(K)}}};
    ModelSpec spec{g.bytes(), decl, {"y"}, nullptr};
    auto bytes = [&](WeightPrecision w, WeightPrecision out) {
        spec.weights = w;
        spec.output_weights = out;
        return StreamingModel::create(spec)->weight_bytes();
    };
    const size_t ints = bytes(WeightPrecision::int8, WeightPrecision::int8);
    const size_t mixed = bytes(WeightPrecision::int8, WeightPrecision::automatic);
    const size_t halves = bytes(WeightPrecision::fp16, WeightPrecision::automatic);
    // The output product's 64 x 48 weights take one byte more each in halves (less its scales).
    EXPECT_GT(mixed, ints + static_cast<size_t>(H * N) / 2);
    EXPECT_LT(mixed, halves);
    EXPECT_EQ(bytes(WeightPrecision::fp16, WeightPrecision::automatic),
              bytes(WeightPrecision::fp16, WeightPrecision::fp16));
    spec.weights = WeightPrecision::int8;
    spec.output_weights = WeightPrecision::automatic;
    auto m = StreamingModel::create(spec);
    EXPECT_EQ(m->weight_precision(), WeightPrecision::int8);
    testmodels::expectStreamingMatchesOffline(*m, decl, {testmodels::randomData(static_cast<size_t>(K * 9), 43)}, 9,
                                              1e-5f);
}

// A weight that is not finite has no 8-bit form with a usable scale: that matrix keeps floats.
TEST(KernelPaths, NonFiniteWeightsStayFloatsWithInt8) {
    GraphBuilder g;
    g.input("x", {1, -1, 40});
    auto w = weights(40 * 32, 23);
    w[300] = std::numeric_limits<float>::infinity();
    g.initializer("w", {40, 32}, w);
    g.node("MatMul", {"x", "w"}, {"y"});
    g.output("y");
    ModelSpec spec{g.bytes(), {{"x", {Dim::fixed(1), Dim::stream(), Dim::fixed(40)}}}, {"y"}, nullptr};
    spec.weights = WeightPrecision::fp32;
    auto full = StreamingModel::create(spec);
    spec.weights = WeightPrecision::int8;
    auto ints = StreamingModel::create(spec);
    EXPECT_EQ(ints->weight_bytes(), full->weight_bytes());
    const auto x = testmodels::randomData(40, 24);
    std::vector<float> a(32), b(32);
    auto sa = full->new_state(), sb = ints->new_state();
    const float* ip[] = {x.data()};
    float* oa[] = {a.data()};
    float* ob[] = {b.data()};
    full->run(*sa, ip, oa);
    ints->run(*sb, ip, ob);
    EXPECT_EQ(0, std::memcmp(a.data(), b.data(), sizeof(float) * a.size()));
}

INSTANTIATE_TEST_SUITE_P(Paths, KernelPath,
                         ::testing::Combine(::testing::ValuesIn(kPaths),
                                            ::testing::Values(WeightPrecision::fp32, WeightPrecision::fp16,
                                                              WeightPrecision::int8)),
                         [](const auto& i) {
                             const WeightPrecision p = std::get<1>(i.param);
                             return std::string(std::get<0>(i.param).name) + (p == WeightPrecision::fp16   ? "_fp16"
                                                                              : p == WeightPrecision::int8 ? "_int8"
                                                                                                           : "_fp32");
                         });

TEST(KernelPaths, ActivationsMatchTheStandardLibraryOnBothPaths) {
    const float inf = std::numeric_limits<float>::infinity();
    // Around the small-argument switch of tanh, both ends of exp's clamp, and 37 values so that the
    // vector loop leaves a tail.
    std::vector<float> x = {0.f,   -0.f,   1e-30f, -1e-7f, 1e-4f, 0.3f,   -0.6249f, 0.625f, -0.6251f, 1.f,
                            -2.5f, 5.f,    9.f,    -9.5f,  15.f,  -20.f,  30.f,     -50.f,  87.f,     -87.f,
                            88.f,  -88.5f, 89.f,   -90.f,  100.f, -104.f, 200.f,    -1e3f,  1e30f,    inf,
                            -inf,  0.01f,  -0.05f, 0.2f,   3.3f,  -7.1f,  44.f};
    const int64_t n = static_cast<int64_t>(x.size());
    GraphBuilder g;
    g.input("x", {1, -1, n});
    g.node("Sigmoid", {"x"}, {"s"});
    g.node("Tanh", {"x"}, {"t"});
    g.output("s");
    g.output("t");
    const ModelSpec spec{g.bytes(), {{"x", {Dim::fixed(1), Dim::stream(), Dim::fixed(n)}}}, {"s", "t"}, nullptr};
    auto check = [&](const StreamingModel& m, const char* path) {
        auto state = m.new_state();
        std::vector<float> sg(static_cast<size_t>(n)), th(static_cast<size_t>(n));
        const float* ip[] = {x.data()};
        float* op[] = {sg.data(), th.data()};
        m.run(*state, ip, op);
        for (int64_t i = 0; i < n; ++i) {
            const double xi = x[i];
            const double wantS = 1.0 / (1.0 + std::exp(-xi)), wantT = std::tanh(xi);
            EXPECT_NEAR(sg[i], wantS, 4e-7 * wantS + 1e-37) << path << " sigmoid(" << xi << ")";
            EXPECT_NEAR(th[i], wantT, 4e-7 * std::fabs(wantT) + 1e-37) << path << " tanh(" << xi << ")";
        }
        const float nan = std::numeric_limits<float>::quiet_NaN();
        std::vector<float> nans(static_cast<size_t>(n), nan);
        const float* np[] = {nans.data()};
        m.run(*state, np, op);
        EXPECT_TRUE(std::isnan(sg[0]) && std::isnan(th[0]) && std::isnan(sg[n - 1]) && std::isnan(th[n - 1])) << path;
    };
    check(*StreamingModel::create(spec), "simd");
    PortableScope scope;
    check(*StreamingModel::create(spec), "portable");
}

}  // namespace
