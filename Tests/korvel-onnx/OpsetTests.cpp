// Attribute forms of older opsets and operators the op fixtures do not reach.
#include <gtest/gtest.h>

#include <cmath>

#include "TestModels.h"
#include "korvel/onnx/StreamingModel.h"

using korvel::onnx::Dim;
using korvel::onnx::InputDecl;
using korvel::onnx::ModelSpec;
using korvel::onnx::StreamingModel;
using testmodels::attrInt;
using testmodels::attrInts;
using testmodels::GraphBuilder;

namespace {

// x [2, S, 6] (opset 11): Unsqueeze/Squeeze/Split/ReduceSum with attribute axes, Flatten,
// a Range-indexed Gather, Softmax with the old 2-D coercion, Gemm, Tile and Cast.
GraphBuilder opset11Graph() {
    GraphBuilder g(11);
    g.input("x", {2, -1, 6});
    auto& t = g.node("Transpose", {"x"}, {"xt"});
    attrInts(t, "perm", {1, 0, 2});  // [S, 2, 6]
    auto& u = g.node("Unsqueeze", {"xt"}, {"u"});
    attrInts(u, "axes", {1});  // [S, 1, 2, 6]
    auto& sp = g.node("Split", {"u"}, {"a", "b"});
    attrInt(sp, "axis", 3);
    attrInts(sp, "split", {2, 4});
    auto& rs = g.node("ReduceSum", {"b"}, {"r"});
    attrInts(rs, "axes", {3});
    attrInt(rs, "keepdims", 1);         // [S, 1, 2, 1]
    g.node("Add", {"a", "r"}, {"ar"});  // [S, 1, 2, 2]
    auto& sq = g.node("Squeeze", {"ar"}, {"s"});
    attrInts(sq, "axes", {1});  // [S, 2, 2]
    auto& fl = g.node("Flatten", {"s"}, {"f"});
    attrInt(fl, "axis", 1);  // [S, 4]
    g.initializer("start", {}, {3.f});
    g.initializer("limit", {}, {-1.f});
    g.initializer("delta", {}, {-1.f});
    auto& rg = g.node("Cast", {"start"}, {"start_i"});
    attrInt(rg, "to", 7);
    auto& rl = g.node("Cast", {"limit"}, {"limit_i"});
    attrInt(rl, "to", 7);
    auto& rd = g.node("Cast", {"delta"}, {"delta_i"});
    attrInt(rd, "to", 7);
    g.node("Range", {"start_i", "limit_i", "delta_i"}, {"idx"});  // [3, 2, 1, 0]
    auto& ga = g.node("Gather", {"f", "idx"}, {"rev"});
    attrInt(ga, "axis", 1);
    auto& sm = g.node("Softmax", {"rev"}, {"p"});
    attrInt(sm, "axis", 1);
    g.initializer("W", {3, 4}, {0.1f, -0.2f, 0.3f, 0.5f, 0.7f, 0.1f, -0.4f, 0.2f, 0.0f, 0.3f, 0.3f, -0.6f});
    g.initializer("C", {3}, {0.5f, -0.5f, 0.25f});
    auto& gm = g.node("Gemm", {"p", "W", "C"}, {"q"});
    attrInt(gm, "transB", 1);  // [S, 3]
    g.initializerInt("reps", {2}, {1, 2});
    g.node("Tile", {"q", "reps"}, {"y"});  // [S, 6]
    g.output("y");
    return g;
}

TEST(Opset11, AttributeFormsStreamAndMatchHandComputation) {
    const std::vector<InputDecl> decl = {{"x", {Dim::fixed(2), Dim::stream(), Dim::fixed(6)}}};
    auto m = StreamingModel::create(ModelSpec{opset11Graph().bytes(), decl, {"y"}, nullptr});
    ASSERT_EQ(m->output_shape(0), (std::vector<int64_t>{1, 6}));
    const int64_t T = 5;
    const auto x = testmodels::randomData(2 * T * 6, 4);
    testmodels::expectStreamingMatchesOffline(*m, decl, {x}, T, 1e-5f);

    // Frame 0 by hand.
    const auto off = m->run_offline({x.data()}, T);
    float f[4];
    for (int c = 0; c < 2; ++c) {
        const float* row = &x[(c * T + 0) * 6];
        const float r = row[2] + row[3] + row[4] + row[5];
        f[c * 2] = row[0] + r;
        f[c * 2 + 1] = row[1] + r;
    }
    const float rev[4] = {f[3], f[2], f[1], f[0]};
    float mx = rev[0], sum = 0.f, p[4];
    for (float v : rev) mx = std::max(mx, v);
    for (int i = 0; i < 4; ++i) sum += p[i] = std::exp(rev[i] - mx);
    const float W[3][4] = {{0.1f, -0.2f, 0.3f, 0.5f}, {0.7f, 0.1f, -0.4f, 0.2f}, {0.0f, 0.3f, 0.3f, -0.6f}};
    const float C[3] = {0.5f, -0.5f, 0.25f};
    for (int j = 0; j < 3; ++j) {
        float q = C[j];
        for (int i = 0; i < 4; ++i) q += W[j][i] * p[i] / sum;
        EXPECT_NEAR(off[0][j], q, 1e-5f);
        EXPECT_NEAR(off[0][3 + j], q, 1e-5f);
    }
}

}  // namespace
