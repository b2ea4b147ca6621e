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
constexpr size_t kMaxRank = 8;
// Largest tensor a graph may ask for; damaged models must fail, not exhaust memory.
constexpr int64_t kMaxElements = int64_t{1} << 28;
// Element count of a shape, failing the node past kMaxElements or on a negative size.
int64_t checkedNumel(const Node& n, const Shape& s);

struct KInput {
    Shape shape;
    DType type = DType::Float;
    const Tensor* value = nullptr;  // set when the input is a constant
    bool present = true;            // false for an absent optional input
};

using KernelFn = std::function<void(const float* const* in, float* const* out, float* scratch)>;

struct BuiltKernel {
    std::vector<Shape> outShapes;
    std::vector<DType> outTypes;
    KernelFn fn;
    size_t scratchFloats = 0;
    size_t weightBytes = 0;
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

BuiltKernel buildKernel(const Node& node, const std::vector<KInput>& ins, const KernelContext& ctx);

// Helpers shared by the families.
int64_t normAxis(const Node& n, int64_t axis, size_t rank);
const Tensor& needConst(const Node& n, const std::vector<KInput>& ins, size_t i, const char* what);
std::vector<int64_t> stridesOf(const Shape& s);
void stridedGather(const Shape& out, const std::vector<int64_t>& inSt, int64_t base, const float* in, float* o);
std::vector<bool> reducedAxes(const Node& n, const std::vector<KInput>& ins, int64_t opset, bool& noop);

}  // namespace korvel::onnx
