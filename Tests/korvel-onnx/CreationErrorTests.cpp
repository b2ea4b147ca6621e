// Graphs that must be refused at creation, each with an error that says why.
#include <gtest/gtest.h>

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

ModelSpec specOf(const GraphBuilder& g, std::vector<InputDecl> ins = {{"x", {Dim::fixed(1), Dim::stream(), Dim::fixed(8)}}},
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
  for (std::string bytes : {std::string(), std::string("not a model at all \xff\xff\xff", 22), spec.bytes.substr(0, spec.bytes.size() / 2)}) {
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
  EXPECT_EQ(e.opType(), "Hardmax");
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
      {"missing input", {{"q", {Dim::fixed(1), Dim::stream(), Dim::fixed(8)}}}, {"y"}, "declared input 'q' is not an input of the graph"},
      {"undeclared input", {}, {"y"}, "graph input 'x' is not declared"},
      {"missing output", {{"x", {Dim::fixed(1), Dim::stream(), Dim::fixed(8)}}}, {"nope"}, "declared output 'nope' is not produced by the graph"},
      {"size mismatch", {{"x", {Dim::fixed(1), Dim::stream(), Dim::fixed(7)}}}, {"y"}, "input 'x' axis 2 is 8 in the graph, declared 7"},
      {"rank mismatch", {{"x", {Dim::stream(), Dim::fixed(8)}}}, {"y"}, "input 'x' has rank 3 in the graph, declared 2"},
      {"two streaming axes", {{"x", {Dim::stream(), Dim::stream(), Dim::fixed(8)}}}, {"y"}, "declares more than one streaming axis"},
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
    auto& n = r.op == std::string("Concat") ? g.node("Concat", {"x", "x"}, {"y"}, "bad") : g.node(r.op, {"x"}, {"y"}, "bad");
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
