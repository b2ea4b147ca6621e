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
constexpr int64_t kProbes[3] = {40, 47, 61};

// What analysis learnt about one value.
struct Facts {
    bool runtime = false;
    DType type = DType::Float;
    std::vector<Affine> shape;
    int axis = -1;                  // streaming axis of a runtime value
    std::string shapeIssue;         // a runtime value whose shape cannot be streamed
    const Tensor* value = nullptr;  // constant independent of S
    bool symbolic = false;          // integer constant affine in S
    std::vector<Affine> sym;
    std::string constIssue;           // constant that depends on S in another way
    std::optional<Tensor> invariant;  // per-frame value of a constant repeated along S
};

struct StreamingState::Impl {
    std::vector<float> arena;
    std::vector<float> scratch;
    std::vector<const float*> inPool;
    std::vector<float*> outPool;
    int64_t frame = 0;
};

struct StreamingModel::Impl {
    std::unique_ptr<Graph> graph;
    std::vector<InputDecl> decls;
    std::vector<std::string> outNames;
    std::vector<int> inIds, outIds;
    std::vector<Shape> inFrame, outFrame;
    std::vector<int> inAxis, outAxis;
    std::vector<int64_t> outDelay;
    std::vector<std::vector<Affine>> outAffine;
    std::vector<Facts> facts;
    KernelContext kernelContext;
    // Declared before the steps, whose kernels point into it.
    std::unique_ptr<WeightArena> weightArena;

    // Plan.
    std::vector<std::unique_ptr<Step>> steps;
    std::vector<std::string> stepLabels;  // per step: operator and node, for profiles
    std::vector<BufferRef> inPool, outPool;
    std::vector<size_t> inSlot, outSlot;
    size_t arenaFloats = 0, scratchFloats = 0, weightBytes = 0;
    std::deque<Tensor> owned;
    std::deque<::onnx::NodeProto> ownedProtos;

    // Planning state.
    std::vector<size_t> slot;    // per value: arena offset of its frame
    std::vector<int64_t> delay;  // per value: -1 for values without a streaming axis
    std::vector<Shape> frame;    // per value: per-frame shape
    std::map<std::pair<int, int64_t>, size_t> delayed;

    void bindDeclarations();
    void analyse();
    void plan();
    void planNode(const Node& n, const std::vector<bool>& needed);
    void loadInputs(StreamingState::Impl& s, const float* const* inputs) const;
    void storeOutputs(StreamingState::Impl& s, float* const* outputs) const;
    size_t alloc(size_t floats) {
        const size_t off = arenaFloats;
        arenaFloats += (floats + 15) / 16 * 16;
        return off;
    }
    size_t at(int v, int64_t d);
    std::vector<KInput> frameInputs(const Node& n);
    size_t pushPool(const std::vector<BufferRef>& ins, std::vector<BufferRef>& pool) {
        const size_t base = pool.size();
        pool.insert(pool.end(), ins.begin(), ins.end());
        return base;
    }
    void planFramewise(const Node& n, const std::vector<int>& axes);
    void planConvTime(const Node& n, int sx);
    void planPadTime(const Node& n, int sx, const std::vector<int64_t>& pads);
    void planSliceTime(const Node& n, int sx);
    void planRecurrentTime(const Node& n);
    void finishKernel(const Node& n, BuiltKernel& k, const std::vector<BufferRef>& ins, int64_t outDelayValue,
                      bool mayView);
    BufferRef ref(int v, int64_t d);
};

}  // namespace korvel::onnx
