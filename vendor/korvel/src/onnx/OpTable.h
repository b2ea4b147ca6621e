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
    mat_mul,      // contracts the last axis of A and the second last of B
    gemm,         // contracts a matrix axis; B must not stream
    einsum,       // sums over the letters missing from the result
    reduce,       // must not reduce the streaming axis
    softmax,      // must not normalise along the streaming axis
    join_split,   // must not join or split along the streaming axis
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
    bool zero_preserving;  // all-zero frames give all-zero frames, so it may run on padding before run 0
    bool shape_only;       // reads its input's shape, never its data
};

const OpRow& op_row(Op op);

// The builders, by family file.
// KernelsElementwise.cpp
void build_identity(const Node& n, const std::vector<KInput>& ins, const KernelContext& ctx, BuiltKernel& k);
void build_relu(const Node& n, const std::vector<KInput>& ins, const KernelContext& ctx, BuiltKernel& k);
void build_activation(const Node& n, const std::vector<KInput>& ins, const KernelContext& ctx, BuiltKernel& k);
void build_unary(const Node& n, const std::vector<KInput>& ins, const KernelContext& ctx, BuiltKernel& k);
void build_binary(const Node& n, const std::vector<KInput>& ins, const KernelContext& ctx, BuiltKernel& k);
void build_where(const Node& n, const std::vector<KInput>& ins, const KernelContext& ctx, BuiltKernel& k);
// KernelsTensor.cpp
void build_constant(const Node& n, const std::vector<KInput>& ins, const KernelContext& ctx, BuiltKernel& k);
void build_reshape(const Node& n, const std::vector<KInput>& ins, const KernelContext& ctx, BuiltKernel& k);
void build_squeeze(const Node& n, const std::vector<KInput>& ins, const KernelContext& ctx, BuiltKernel& k);
void build_unsqueeze(const Node& n, const std::vector<KInput>& ins, const KernelContext& ctx, BuiltKernel& k);
void build_flatten(const Node& n, const std::vector<KInput>& ins, const KernelContext& ctx, BuiltKernel& k);
void build_transpose(const Node& n, const std::vector<KInput>& ins, const KernelContext& ctx, BuiltKernel& k);
void build_concat(const Node& n, const std::vector<KInput>& ins, const KernelContext& ctx, BuiltKernel& k);
void build_split(const Node& n, const std::vector<KInput>& ins, const KernelContext& ctx, BuiltKernel& k);
void build_slice(const Node& n, const std::vector<KInput>& ins, const KernelContext& ctx, BuiltKernel& k);
void build_pad(const Node& n, const std::vector<KInput>& ins, const KernelContext& ctx, BuiltKernel& k);
void build_expand(const Node& n, const std::vector<KInput>& ins, const KernelContext& ctx, BuiltKernel& k);
void build_tile(const Node& n, const std::vector<KInput>& ins, const KernelContext& ctx, BuiltKernel& k);
void build_gather(const Node& n, const std::vector<KInput>& ins, const KernelContext& ctx, BuiltKernel& k);
void build_shape(const Node& n, const std::vector<KInput>& ins, const KernelContext& ctx, BuiltKernel& k);
void build_size(const Node& n, const std::vector<KInput>& ins, const KernelContext& ctx, BuiltKernel& k);
void build_constant_of_shape(const Node& n, const std::vector<KInput>& ins, const KernelContext& ctx, BuiltKernel& k);
void build_range(const Node& n, const std::vector<KInput>& ins, const KernelContext& ctx, BuiltKernel& k);
// KernelsLinear.cpp
void build_conv(const Node& n, const std::vector<KInput>& ins, const KernelContext& ctx, BuiltKernel& k);
void build_conv_transpose(const Node& n, const std::vector<KInput>& ins, const KernelContext& ctx, BuiltKernel& k);
void build_batch_norm(const Node& n, const std::vector<KInput>& ins, const KernelContext& ctx, BuiltKernel& k);
void build_mat_mul(const Node& n, const std::vector<KInput>& ins, const KernelContext& ctx, BuiltKernel& k);
void build_gemm(const Node& n, const std::vector<KInput>& ins, const KernelContext& ctx, BuiltKernel& k);
void build_einsum(const Node& n, const std::vector<KInput>& ins, const KernelContext& ctx, BuiltKernel& k);
// KernelsRecurrent.cpp
void build_gru(const Node& n, const std::vector<KInput>& ins, const KernelContext& ctx, BuiltKernel& k);
void build_lstm(const Node& n, const std::vector<KInput>& ins, const KernelContext& ctx, BuiltKernel& k);
// KernelsReduce.cpp
void build_reduce(const Node& n, const std::vector<KInput>& ins, const KernelContext& ctx, BuiltKernel& k);
void build_softmax(const Node& n, const std::vector<KInput>& ins, const KernelContext& ctx, BuiltKernel& k);

}  // namespace korvel::onnx
