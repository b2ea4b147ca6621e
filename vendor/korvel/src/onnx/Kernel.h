#pragma once
// Operator kernels. A kernel is built once for fixed input shapes (and the values of its constant
// inputs) and then runs on raw float buffers any number of times without allocating.
#include <functional>
#include <memory>
#include <vector>

#include "korvel/onnx/StreamingModel.h"
#include "onnx/Graph.h"
#include "onnx/Tensor.h"
#include "onnx/WeightArena.h"

namespace korvel::onnx {

// Kernels iterate with fixed-size index arrays so that running them never allocates.
constexpr size_t max_rank = 8;
// Largest tensor a graph may ask for; damaged models must fail, not exhaust memory.
constexpr int64_t max_elements = int64_t{1} << 28;
// Element count of a shape, failing the node past max_elements or on a negative size.
int64_t checked_numel(const Node& n, const Shape& s);

struct KInput {
    Shape shape;
    DType type = DType::floating;
    const Tensor* value = nullptr;  // set when the input is a constant
    bool present = true;            // false for an absent optional input
};

using KernelFn = std::function<void(const float* const* in, float* const* out, float* scratch)>;

struct BuiltKernel {
    std::vector<Shape> out_shapes;
    std::vector<DType> out_types;
    KernelFn fn;
    size_t scratch_floats = 0;
    size_t weight_bytes = 0;
    bool view = false;  // output 0 is input 0 reinterpreted (same elements, same order)
};

// What every kernel of a model is built for.
struct KernelContext {
    int64_t opset = 0;
    // Storage of the weights of matrix products and recurrent layers. Convolutions keep floats:
    // their weights are a few percent of a model's bytes, but rounding them moved the output most.
    WeightPrecision precision = WeightPrecision::fp32;
    // Where the packed weights of the kernels that run go; null for kernels built only to evaluate
    // constants or shapes, whose weights are dropped at once.
    WeightArena* weights = nullptr;
};

BuiltKernel build_kernel(const Node& node, const std::vector<KInput>& ins, const KernelContext& ctx);

// Helpers shared by the families.
int64_t norm_axis(const Node& n, int64_t axis, size_t rank);
const Tensor& need_const(const Node& n, const std::vector<KInput>& ins, size_t i, const char* what);
std::vector<int64_t> strides_of(const Shape& s);
void strided_gather(const Shape& out, const std::vector<int64_t>& in_st, int64_t base, const float* in, float* o);
std::vector<bool> reduced_axes(const Node& n, const std::vector<KInput>& ins, int64_t opset, bool& noop);

}  // namespace korvel::onnx
