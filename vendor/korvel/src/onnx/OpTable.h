#pragma once
// One row per operator: how its kernel (with its output shapes and types) is built, and how the
// planner streams it. Everything the engine knows about an operator starts here.
#include <string_view>
#include <vector>

#include "onnx/Kernel.h"
#include "onnx/Op.h"

namespace korvel::onnx {

// How an operator meets the streaming axis; the planner has one case per rule.
enum class StreamRule : uint8_t {
    framewise,    // every frame on its own
    convolution,  // a window of frames when the kernel reaches along the axis
    channels,     // mixes channels: the axis must not be the channel axis (batch normalization)
    matMul,       // contracts the last axis of A and the second last of B
    gemm,         // contracts a matrix axis; B must not stream
    einsum,       // sums over the letters missing from the result
    reduce,       // must not reduce the streaming axis
    softmax,      // must not normalise along the streaming axis
    joinSplit,    // must not join or split along the streaming axis
    gather,       // must not gather along the streaming axis
    reshape,      // must not move data across the streaming axis
    slice,        // a fixed start along the streaming axis delays the stream
    pad,          // padding along the streaming axis delays the stream
    recurrent,    // one step per frame, state carried between runs
};

// Builds the kernel for fixed input shapes; the output shapes and types it sets are the
// operator's shape rule.
using KernelBuilder = void (*)(const Node& n, const std::vector<KInput>& ins, const KernelContext& ctx, BuiltKernel& k);

struct OpRow {
    Op op;
    std::string_view name;
    KernelBuilder build;
    StreamRule stream;
    bool zeroPreserving;  // all-zero frames give all-zero frames, so it may run on padding before run 0
    bool shapeOnly;       // reads its input's shape, never its data
};

const OpRow& opRow(Op op);

// The builders, by family file.
// KernelsElementwise.cpp
void buildIdentity(const Node& n, const std::vector<KInput>& ins, const KernelContext& ctx, BuiltKernel& k);
void buildRelu(const Node& n, const std::vector<KInput>& ins, const KernelContext& ctx, BuiltKernel& k);
void buildActivation(const Node& n, const std::vector<KInput>& ins, const KernelContext& ctx, BuiltKernel& k);
void buildUnary(const Node& n, const std::vector<KInput>& ins, const KernelContext& ctx, BuiltKernel& k);
void buildBinary(const Node& n, const std::vector<KInput>& ins, const KernelContext& ctx, BuiltKernel& k);
void buildWhere(const Node& n, const std::vector<KInput>& ins, const KernelContext& ctx, BuiltKernel& k);
// KernelsTensor.cpp
void buildConstant(const Node& n, const std::vector<KInput>& ins, const KernelContext& ctx, BuiltKernel& k);
void buildReshape(const Node& n, const std::vector<KInput>& ins, const KernelContext& ctx, BuiltKernel& k);
void buildSqueeze(const Node& n, const std::vector<KInput>& ins, const KernelContext& ctx, BuiltKernel& k);
void buildUnsqueeze(const Node& n, const std::vector<KInput>& ins, const KernelContext& ctx, BuiltKernel& k);
void buildFlatten(const Node& n, const std::vector<KInput>& ins, const KernelContext& ctx, BuiltKernel& k);
void buildTranspose(const Node& n, const std::vector<KInput>& ins, const KernelContext& ctx, BuiltKernel& k);
void buildConcat(const Node& n, const std::vector<KInput>& ins, const KernelContext& ctx, BuiltKernel& k);
void buildSplit(const Node& n, const std::vector<KInput>& ins, const KernelContext& ctx, BuiltKernel& k);
void buildSlice(const Node& n, const std::vector<KInput>& ins, const KernelContext& ctx, BuiltKernel& k);
void buildPad(const Node& n, const std::vector<KInput>& ins, const KernelContext& ctx, BuiltKernel& k);
void buildExpand(const Node& n, const std::vector<KInput>& ins, const KernelContext& ctx, BuiltKernel& k);
void buildTile(const Node& n, const std::vector<KInput>& ins, const KernelContext& ctx, BuiltKernel& k);
void buildGather(const Node& n, const std::vector<KInput>& ins, const KernelContext& ctx, BuiltKernel& k);
void buildShape(const Node& n, const std::vector<KInput>& ins, const KernelContext& ctx, BuiltKernel& k);
void buildSize(const Node& n, const std::vector<KInput>& ins, const KernelContext& ctx, BuiltKernel& k);
void buildConstantOfShape(const Node& n, const std::vector<KInput>& ins, const KernelContext& ctx, BuiltKernel& k);
void buildRange(const Node& n, const std::vector<KInput>& ins, const KernelContext& ctx, BuiltKernel& k);
// KernelsLinear.cpp
void buildConv(const Node& n, const std::vector<KInput>& ins, const KernelContext& ctx, BuiltKernel& k);
void buildConvTranspose(const Node& n, const std::vector<KInput>& ins, const KernelContext& ctx, BuiltKernel& k);
void buildBatchNorm(const Node& n, const std::vector<KInput>& ins, const KernelContext& ctx, BuiltKernel& k);
void buildMatMul(const Node& n, const std::vector<KInput>& ins, const KernelContext& ctx, BuiltKernel& k);
void buildGemm(const Node& n, const std::vector<KInput>& ins, const KernelContext& ctx, BuiltKernel& k);
void buildEinsum(const Node& n, const std::vector<KInput>& ins, const KernelContext& ctx, BuiltKernel& k);
// KernelsRecurrent.cpp
void buildGru(const Node& n, const std::vector<KInput>& ins, const KernelContext& ctx, BuiltKernel& k);
void buildLstm(const Node& n, const std::vector<KInput>& ins, const KernelContext& ctx, BuiltKernel& k);
// KernelsReduce.cpp
void buildReduce(const Node& n, const std::vector<KInput>& ins, const KernelContext& ctx, BuiltKernel& k);
void buildSoftmax(const Node& n, const std::vector<KInput>& ins, const KernelContext& ctx, BuiltKernel& k);

}  // namespace korvel::onnx
