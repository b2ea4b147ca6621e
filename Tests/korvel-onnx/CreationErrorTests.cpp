// Graphs that must be refused at creation, each with an error that says why.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "TestModels.h"
#include "korvel/onnx/StreamingModel.h"

using korvel::onnx::Dim;
using korvel::onnx::InputDecl;
using korvel::onnx::ModelError;
using korvel::onnx::ModelSpec;
using korvel::onnx::StreamingModel;
using testmodels::GraphBuilder;

namespace {

// x [1, S, 8] -> Relu -> y
GraphBuilder reluGraph() {
    GraphBuilder g;
    g.input("x", {1, -1, 8});
    g.node("Relu", {"x"}, {"y"}, "act");
    g.output("y");
    return g;
}

ModelSpec specOf(const GraphBuilder& g,
                 std::vector<InputDecl> ins = {{"x", {Dim::fixed(1), Dim::stream(), Dim::fixed(8)}}},
                 std::vector<std::string> outs = {"y"}) {
    return ModelSpec{g.bytes(), std::move(ins), std::move(outs), nullptr};
}

ModelError creationError(const ModelSpec& spec) {
    try {
        StreamingModel::create(spec);
    } catch (const ModelError& e) {
        return e;
    }
    ADD_FAILURE() << "creation succeeded";
    return ModelError("", "", "");
}

TEST(CreationErrors, CorruptBytes) {
    ModelSpec spec = specOf(reluGraph());
    for (std::string bytes : {std::string(), std::string("not a model at all \xff\xff\xff", 22),
                              spec.bytes.substr(0, spec.bytes.size() / 2)}) {
        spec.bytes = bytes;
        const ModelError e = creationError(spec);
        EXPECT_NE(std::string(e.what()).find("not a valid ONNX model"), std::string::npos) << e.what();
    }
}

TEST(CreationErrors, UnsupportedOperatorNamesNodeAndOp) {
    GraphBuilder g;
    g.input("x", {1, -1, 8});
    g.node("Hardmax", {"x"}, {"y"}, "mystery");
    g.output("y");
    const ModelError e = creationError(specOf(g));
    EXPECT_EQ(e.node(), "mystery");
    EXPECT_EQ(e.op_type(), "Hardmax");
    EXPECT_EQ(e.reason(), "operator is not supported");
    EXPECT_STREQ(e.what(), "node 'mystery' (Hardmax): operator is not supported");
}

TEST(CreationErrors, DeclarationsMustMatchTheGraph) {
    struct Row {
        const char* what;
        std::vector<InputDecl> ins;
        std::vector<std::string> outs;
        const char* message;
    };
    const std::vector<Row> rows = {
        {"missing input",
         {{"q", {Dim::fixed(1), Dim::stream(), Dim::fixed(8)}}},
         {"y"},
         "declared input 'q' is not an input of the graph"},
        {"undeclared input", {}, {"y"}, "graph input 'x' is not declared"},
        {"missing output",
         {{"x", {Dim::fixed(1), Dim::stream(), Dim::fixed(8)}}},
         {"nope"},
         "declared output 'nope' is not produced by the graph"},
        {"size mismatch",
         {{"x", {Dim::fixed(1), Dim::stream(), Dim::fixed(7)}}},
         {"y"},
         "input 'x' axis 2 is 8 in the graph, declared 7"},
        {"rank mismatch",
         {{"x", {Dim::stream(), Dim::fixed(8)}}},
         {"y"},
         "input 'x' has rank 3 in the graph, declared 2"},
        {"two streaming axes",
         {{"x", {Dim::stream(), Dim::stream(), Dim::fixed(8)}}},
         {"y"},
         "declares more than one streaming axis"},
    };
    for (const auto& r : rows) {
        const ModelError e = creationError(specOf(reluGraph(), r.ins, r.outs));
        EXPECT_NE(std::string(e.what()).find(r.message), std::string::npos) << r.what << ": " << e.what();
    }
}

TEST(CreationErrors, StreamingAxisThatCannotBeStreamed) {
    struct Row {
        const char* op;
        int64_t axis;
        const char* message;
    };
    for (const Row& r : {Row{"Softmax", 1, "softmax over the streaming axis"}, Row{"Concat", 1, "cannot be streamed"},
                         Row{"Softmax", 2, nullptr}}) {
        GraphBuilder g(13);
        g.input("x", {1, -1, 8});
        auto& n = r.op == std::string("Concat") ? g.node("Concat", {"x", "x"}, {"y"}, "bad")
                                                : g.node(r.op, {"x"}, {"y"}, "bad");
        testmodels::attrInt(n, "axis", r.axis);
        g.output("y");
        if (!r.message) {
            EXPECT_NO_THROW(StreamingModel::create(specOf(g)));
            continue;
        }
        const ModelError e = creationError(specOf(g));
        EXPECT_EQ(e.node(), "bad");
        EXPECT_NE(e.reason().find(r.message), std::string::npos) << e.what();
    }
}

TEST(CreationErrors, OpsetOutsideTheSupportedRange) {
    GraphBuilder g(9);
    g.input("x", {1, -1, 8});
    g.node("Relu", {"x"}, {"y"});
    g.output("y");
    EXPECT_NE(std::string(creationError(specOf(g)).what()).find("opset 9"), std::string::npos);
}

}  // namespace

namespace {

// x [1, 2, S, 8] -> Conv (2 -> 2 channels, kernel 1x3, padded in frequency) named "conv", with
// one attribute set (or replaced) by the row.
GraphBuilder convGraph(const std::function<void(::onnx::NodeProto&)>& edit) {
    GraphBuilder g;
    g.input("x", {1, 2, -1, 8});
    g.initializer("w", {2, 2, 1, 3}, testmodels::randomData(12, 3));
    auto& n = g.node("Conv", {"x", "w"}, {"y"}, "conv");
    testmodels::attrInts(n, "kernel_shape", {1, 3});
    testmodels::attrInts(n, "pads", {0, 1, 0, 1});
    edit(n);
    g.output("y");
    return g;
}

void setInts(::onnx::NodeProto& n, const std::string& name, const std::vector<int64_t>& v) {
    for (auto& a : *n.mutable_attribute())
        if (a.name() == name) {
            a.clear_ints();
            for (int64_t x : v) a.add_ints(x);
            return;
        }
    testmodels::attrInts(n, name, v);
}

}  // namespace

// Absurd or stale attributes used to be accepted and ignored (or to overflow the size arithmetic).
TEST(CreationErrors, AttributesAreCheckedAgainstRanksAndBounds) {
    const std::vector<InputDecl> convIn = {{"x", {Dim::fixed(1), Dim::fixed(2), Dim::stream(), Dim::fixed(8)}}};
    struct Row {
        const char* what;
        std::function<void(::onnx::NodeProto&)> edit;
        const char* reason;
    };
    const std::vector<Row> rows = {
        {"kernel_shape of 2^62",
         [](auto& n) {
             setInts(n, "kernel_shape", {1, int64_t{1} << 62});
         },
         "kernel_shape [1, 4611686018427387904] is out of range (each 1 to 4096)"},
        {"kernel_shape unlike the weights",
         [](auto& n) {
             setInts(n, "kernel_shape", {1, 5});
         },
         "kernel_shape [1, 5] does not match the weights [2, 2, 1, 3]"},
        {"kernel_shape of the wrong rank", [](auto& n) { setInts(n, "kernel_shape", {3}); },
         "kernel_shape [3] needs 2 values for this input rank"},
        {"negative pads",
         [](auto& n) {
             setInts(n, "pads", {0, -1, 0, 1});
         },
         "pads [0, -1, 0, 1] is out of range (each 0 to 4096)"},
        {"pads too short",
         [](auto& n) {
             setInts(n, "pads", {0, 1});
         },
         "pads [0, 1] needs 4 values for this input rank"},
        {"huge stride",
         [](auto& n) {
             setInts(n, "strides", {1, int64_t{1} << 40});
         },
         "strides [1, 1099511627776] is out of range (each 1 to 4096)"},
        {"zero dilation",
         [](auto& n) {
             setInts(n, "dilations", {0, 1});
         },
         "dilations [0, 1] is out of range (each 1 to 4096)"},
        {"group beyond the channels", [](auto& n) { testmodels::attrInt(n, "group", 1000); },
         "group 1000 is out of range for 2 channels"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        const ModelError e = creationError(specOf(convGraph(r.edit), convIn));
        EXPECT_EQ(e.node(), "conv");
        EXPECT_EQ(e.reason(), r.reason);
    }
    // The untouched graph loads, so each row fails for its own attribute.
    EXPECT_NO_THROW(StreamingModel::create(specOf(convGraph([](auto&) {}), convIn)));
}

TEST(CreationErrors, AttributesAnOpsetMovedToInputsAreRefused) {
    // x [1, S, 8] -> Unsqueeze(axes input [0]) -> Squeeze named "squeeze" with a stale axes attribute.
    GraphBuilder g(13);
    g.input("x", {1, -1, 8});
    g.initializerInt("ax", {1}, {0});
    g.node("Unsqueeze", {"x", "ax"}, {"u"}, "unsqueeze");
    auto& sq = g.node("Squeeze", {"u", "ax"}, {"y"}, "squeeze");
    testmodels::attrInts(sq, "axes", {7});
    g.output("y");
    const ModelError e = creationError(specOf(g));
    EXPECT_EQ(e.node(), "squeeze");
    EXPECT_EQ(e.reason(), "attribute axes is not taken at opset 13 (it is an input since opset 13)");

    // Float attributes must be numbers: a NaN epsilon silently turns every output into NaN.
    GraphBuilder bn;
    bn.input("x", {1, 2, -1, 8});
    for (const char* name : {"scale", "bias", "mean", "var"}) bn.initializer(name, {2}, {1.0f, 1.0f});
    auto& norm = bn.node("BatchNormalization", {"x", "scale", "bias", "mean", "var"}, {"y"}, "norm");
    testmodels::attrFloat(norm, "epsilon", std::nanf(""));
    bn.output("y");
    const ModelError nan =
        creationError(specOf(bn, {{"x", {Dim::fixed(1), Dim::fixed(2), Dim::stream(), Dim::fixed(8)}}}));
    EXPECT_EQ(nan.node(), "norm");
    EXPECT_EQ(nan.reason(), "attribute epsilon is not a finite number");
}
