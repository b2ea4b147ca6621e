#pragma once
// Whole-graph evaluation at concrete sequence lengths, and the affine (in S) view of every value.
#include <optional>
#include <string>
#include <vector>

#include "onnx/Graph.h"
#include "onnx/Kernel.h"

namespace korvel::onnx {

// a * S + b
struct Affine {
    int64_t a = 0, b = 0;
    int64_t at(int64_t s) const { return a * s + b; }
    bool operator==(const Affine&) const = default;
};

// Values of one evaluation. Constants are values that do not depend on any input's data.
struct Evaluation {
    std::vector<bool> known;  // value has a shape (produced or given)
    std::vector<Shape> shapes;
    std::vector<DType> types;
    std::vector<bool> runtime;                  // depends on an input's data
    std::vector<std::optional<Tensor>> consts;  // for non-runtime values
    std::vector<std::vector<float>> data;       // runtime values, when executing
};

// Evaluates the graph with the given input shapes. With input_data, runtime values are computed too;
// without it only their shapes are. node_precision: the weight storage of each node (all fp32 when
// absent).
Evaluation evaluate(const Graph& g, const std::vector<int>& input_ids, const std::vector<Shape>& input_shapes,
                    const std::vector<const float*>* input_data,
                    const std::vector<WeightPrecision>* node_precision = nullptr);

// The weight storage of each node: `weights` everywhere but for the matrix products whose result
// reaches one of out_ids through elementwise and layout operators only, which get `output_weights`.
std::vector<WeightPrecision> node_precisions(const Graph& g, const std::vector<int>& out_ids, WeightPrecision weights,
                                             WeightPrecision output_weights);

// Inputs of a node as kernels see them in an evaluation.
std::vector<KInput> kernel_inputs(const Node& n, const Evaluation& ev);

}  // namespace korvel::onnx
