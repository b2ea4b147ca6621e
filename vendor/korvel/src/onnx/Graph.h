#pragma once
// A loaded ONNX graph: values by id, nodes in topological order, constants decoded.
#include <onnx/onnx_pb.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "korvel/onnx/StreamingModel.h"
#include "onnx/Op.h"
#include "onnx/Tensor.h"

namespace korvel::onnx {

struct Node {
    const ::onnx::NodeProto* proto = nullptr;
    std::string name;
    std::string op;  // the ONNX name, for messages
    Op kind = Op::unknown;
    std::vector<int> inputs;   // value ids; -1 for an absent optional input
    std::vector<int> outputs;  // value ids; -1 for an absent optional output

    const ::onnx::AttributeProto* attr(const std::string& n) const;
    int64_t attr_int(const std::string& n, int64_t dflt) const;
    float attr_float(const std::string& n, float dflt) const;
    std::string attr_string(const std::string& n, const std::string& dflt) const;
    std::vector<int64_t> attr_ints(const std::string& n) const;
    std::vector<float> attr_floats(const std::string& n) const;
    bool has_attr(const std::string& n) const { return attr(n) != nullptr; }
    int input_or(size_t i) const { return i < inputs.size() ? inputs[i] : -1; }

    [[noreturn]] void fail(const std::string& reason) const;
};

struct Graph {
    ::onnx::ModelProto model;
    int64_t opset = 0;
    std::vector<std::string> names;                   // value id -> name
    std::unordered_map<std::string, int> ids;         // name -> value id
    std::vector<std::optional<Tensor>> initializers;  // by value id
    std::vector<int> graph_inputs;                    // non-initializer graph inputs
    std::vector<Node> nodes;                          // topological order

    int id_of(const std::string& name);  // creating the id on first use
    int find(const std::string& name) const;
};

// Parses, applies the edit and sorts; throws ModelError.
std::unique_ptr<Graph> load_graph(const ModelSpec& spec);
Tensor tensor_from_proto(const ::onnx::TensorProto& t, const std::string& where);

}  // namespace korvel::onnx
