#pragma once
// The insides of a prepared streaming model and of a stream's state, shared by the files that
// build them: StreamAnalysis.cpp (how every value depends on the stream length), StreamPlanner.cpp
// (the steps over one arena) and StreamingModel.cpp (creation and running).
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "korvel/onnx/StreamingModel.h"
#include "onnx/Analysis.h"
#include "onnx/Graph.h"
#include "onnx/Kernel.h"
#include "onnx/Steps.h"

namespace korvel::onnx {

// Sequence lengths the graph is evaluated at to learn how every value depends on S.
constexpr int64_t probes[3] = {40, 47, 61};

// What analysis learnt about one value.
struct Facts {
    bool runtime = false;
    DType type = DType::floating;
    std::vector<Affine> shape;
    int axis = -1;                  // streaming axis of a runtime value
    std::string shape_issue;        // a runtime value whose shape cannot be streamed
    const Tensor* value = nullptr;  // constant independent of S
    bool symbolic = false;          // integer constant affine in S
    std::vector<Affine> sym;
    std::string const_issue;          // constant that depends on S in another way
    std::optional<Tensor> invariant;  // per-frame value of a constant repeated along S
};

struct StreamingState::Impl {
    std::vector<float> arena;
    std::vector<float> scratch;
    std::vector<const float*> in_pool;
    std::vector<float*> out_pool;
    int64_t frame = 0;
};

struct StreamingModel::Impl {
    std::unique_ptr<Graph> graph;
    std::vector<InputDecl> decls;
    std::vector<std::string> out_names;
    std::vector<int> in_ids, out_ids;
    std::vector<Shape> in_frame, out_frame;
    std::vector<int> in_axis, out_axis;
    std::vector<int64_t> out_delay;
    std::vector<std::vector<Affine>> out_affine;
    std::vector<Facts> facts;
    KernelContext kernel_context;
    std::vector<WeightPrecision> node_precision;  // per node of the graph
    // Declared before the steps, whose kernels point into it.
    std::unique_ptr<WeightArena> weight_arena;

    // Plan.
    std::vector<std::unique_ptr<Step>> steps;
    std::vector<std::string> step_labels;  // per step: operator and node, for profiles
    std::vector<BufferRef> in_pool, out_pool;
    std::vector<size_t> in_slot, out_slot;
    size_t arena_floats = 0, scratch_floats = 0, weight_bytes = 0;
    std::deque<Tensor> owned;
    std::deque<::onnx::NodeProto> owned_protos;

    // Planning state.
    std::vector<size_t> slot;    // per value: arena offset of its frame
    std::vector<int64_t> delay;  // per value: -1 for values without a streaming axis
    std::vector<Shape> frame;    // per value: per-frame shape
    std::map<std::pair<int, int64_t>, size_t> delayed;

    void bind_declarations();
    void analyse();
    void plan();
    void plan_node(const Node& n, const std::vector<bool>& needed);
    void load_inputs(StreamingState::Impl& s, const float* const* inputs) const;
    void store_outputs(StreamingState::Impl& s, float* const* outputs) const;
    size_t alloc(size_t floats) {
        const size_t off = arena_floats;
        arena_floats += (floats + 15) / 16 * 16;
        return off;
    }
    size_t at(int v, int64_t d);
    std::vector<KInput> frame_inputs(const Node& n);
    size_t push_pool(const std::vector<BufferRef>& ins, std::vector<BufferRef>& pool) {
        const size_t base = pool.size();
        pool.insert(pool.end(), ins.begin(), ins.end());
        return base;
    }
    void plan_framewise(const Node& n, const std::vector<int>& axes);
    void plan_conv_time(const Node& n, int sx);
    void plan_pad_time(const Node& n, int sx, const std::vector<int64_t>& pads);
    void plan_slice_time(const Node& n, int sx);
    void plan_recurrent_time(const Node& n);
    void finish_kernel(const Node& n, BuiltKernel& k, const std::vector<BufferRef>& ins, int64_t out_delay_value,
                       bool may_view);
    BufferRef ref(int v, int64_t d);
};

}  // namespace korvel::onnx
