#include "korvel/onnx/StreamingModel.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <optional>
#include <set>

#include "onnx/Analysis.h"
#include "onnx/Graph.h"
#include "onnx/Plan.h"

namespace korvel::onnx {

namespace {

std::string errorText(const std::string& node, const std::string& op, const std::string& reason) {
  if (node.empty()) return reason;
  return "node '" + node + "' (" + op + "): " + reason;
}

// Sequence lengths the graph is evaluated at to learn how every value depends on S.
constexpr int64_t kProbes[3] = {40, 47, 61};

struct Facts {
  bool runtime = false;
  DType type = DType::Float;
  std::vector<Affine> shape;
  int axis = -1;            // streaming axis of a runtime value
  std::string shapeIssue;   // a runtime value whose shape cannot be streamed
  const Tensor* value = nullptr;       // constant independent of S
  bool symbolic = false;               // integer constant affine in S
  std::vector<Affine> sym;
  std::string constIssue;              // constant that depends on S in another way
  std::optional<Tensor> invariant;     // per-frame value of a constant repeated along S
};

Shape frameShape(const std::vector<Affine>& s) {
  Shape f;
  for (const auto& d : s) f.push_back(d.a ? 1 : d.b);
  return f;
}

int64_t prefix(const Shape& s, int axis) {
  int64_t p = 1;
  for (int i = 0; i < axis; ++i) p *= s[i];
  return p;
}

}  // namespace

WeightPrecision defaultWeightPrecision() noexcept { return WeightPrecision::fp16; }

WeightPrecision resolveWeightPrecision(WeightPrecision requested) {
  if (requested != WeightPrecision::automatic) return requested;
  const char* env = std::getenv("KORVEL_ONNX_WEIGHTS");
  const std::string chosen = env ? env : "";
  return chosen == "fp32" ? WeightPrecision::fp32 : chosen == "fp16" ? WeightPrecision::fp16 : defaultWeightPrecision();
}

ModelError::ModelError(std::string node, std::string opType, std::string reason)
    : std::runtime_error(errorText(node, opType, reason)), node_(std::move(node)), opType_(std::move(opType)),
      reason_(std::move(reason)) {}

struct StreamingState::Impl {
  std::vector<float> arena;
  std::vector<float> scratch;
  std::vector<const float*> inPool;
  std::vector<float*> outPool;
  int64_t frame = 0;
};

StreamingState::StreamingState(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
StreamingState::~StreamingState() = default;
void StreamingState::reset() {
  std::fill(impl_->arena.begin(), impl_->arena.end(), 0.f);
  std::fill(impl_->scratch.begin(), impl_->scratch.end(), 0.f);
  impl_->frame = 0;
}
int64_t StreamingState::frames() const noexcept { return impl_->frame; }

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

  // Plan.
  std::vector<std::unique_ptr<Step>> steps;
  std::vector<std::string> stepLabels;  // per step: operator and node, for profiles
  std::vector<BufferRef> inPool, outPool;
  std::vector<size_t> inSlot, outSlot;
  size_t arenaFloats = 0, scratchFloats = 0, weightBytes = 0;
  std::deque<Tensor> owned;
  std::deque<::onnx::NodeProto> ownedProtos;

  // Planning state.
  std::vector<size_t> slot;      // per value: arena offset of its frame
  std::vector<int64_t> delay;    // per value: -1 for values without a streaming axis
  std::vector<Shape> frame;      // per value: per-frame shape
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
  void finishKernel(const Node& n, BuiltKernel& k, const std::vector<BufferRef>& ins, int64_t outDelayValue, bool mayView);
  BufferRef ref(int v, int64_t d);
};

namespace {

void fitAffine(const std::vector<int64_t>& vals, Affine& out, bool& ok) {
  const int64_t d1 = vals[1] - vals[0], p1 = kProbes[1] - kProbes[0];
  ok = d1 % p1 == 0;
  if (!ok) return;
  out.a = d1 / p1;
  out.b = vals[0] - out.a * kProbes[0];
  ok = out.at(kProbes[2]) == vals[2];
}

}  // namespace

void StreamingModel::Impl::bindDeclarations() {
  Graph& g = *graph;
  const auto& gp = g.model.graph();
  std::set<int> declared;
  for (const auto& d : decls) {
    const int id = g.find(d.name);
    if (id < 0 || std::find(g.graphInputs.begin(), g.graphInputs.end(), id) == g.graphInputs.end())
      throw ModelError("", "", "declared input '" + d.name + "' is not an input of the graph");
    if (!declared.insert(id).second) throw ModelError("", "", "input '" + d.name + "' is declared twice");
    int streams = 0;
    Shape fs;
    int axis = -1;
    for (size_t i = 0; i < d.shape.size(); ++i) {
      const Dim& dim = d.shape[i];
      if (dim.streaming) ++streams, axis = static_cast<int>(i);
      else if (dim.value < 0) throw ModelError("", "", "input '" + d.name + "' declares a negative size");
      fs.push_back(dim.streaming ? 1 : dim.value);
    }
    if (streams > 1) throw ModelError("", "", "input '" + d.name + "' declares more than one streaming axis");
    for (const auto& vi : gp.input()) {
      if (vi.name() != d.name || !vi.type().has_tensor_type()) continue;
      const auto& tt = vi.type().tensor_type();
      if (tt.elem_type() != ::onnx::TensorProto::FLOAT && tt.elem_type() != 0)
        throw ModelError("", "", "input '" + d.name + "' is not 32-bit float in the graph");
      if (!tt.has_shape()) continue;
      const auto& shp = tt.shape();
      if (shp.dim_size() != static_cast<int>(d.shape.size()))
        throw ModelError("", "", "input '" + d.name + "' has rank " + std::to_string(shp.dim_size()) + " in the graph, declared " +
                                     std::to_string(d.shape.size()));
      for (int i = 0; i < shp.dim_size(); ++i) {
        const auto& gd = shp.dim(i);
        if (!gd.has_dim_value()) continue;
        const Dim& dd = d.shape[i];
        if (dd.streaming || gd.dim_value() != dd.value)
          throw ModelError("", "", "input '" + d.name + "' axis " + std::to_string(i) + " is " + std::to_string(gd.dim_value()) +
                                       " in the graph, declared " + (dd.streaming ? std::string("S") : std::to_string(dd.value)));
      }
    }
    inIds.push_back(id);
    inFrame.push_back(fs);
    inAxis.push_back(axis);
  }
  for (int id : g.graphInputs)
    if (!declared.count(id)) throw ModelError("", "", "graph input '" + g.names[id] + "' is not declared");
  std::set<int> produced;
  for (const auto& n : g.nodes)
    for (int v : n.outputs)
      if (v >= 0) produced.insert(v);
  for (const auto& name : outNames) {
    const int id = g.find(name);
    if (id < 0 || (!produced.count(id) && !declared.count(id) && !g.initializers[id]))
      throw ModelError("", "", "declared output '" + name + "' is not produced by the graph");
    outIds.push_back(id);
  }
  if (outIds.empty()) throw ModelError("", "", "no outputs are declared");
}

namespace {

// A constant whose only dependence on S is its length along one axis, every frame alike
// (ones_like(x) and friends): it is the same per-frame constant at every run.
bool invariantAlongStream(const std::vector<Evaluation>& evs, size_t v, Facts& f) {
  if (f.shape.empty()) return false;
  int axis = -1;
  for (size_t i = 0; i < f.shape.size(); ++i) {
    if (f.shape[i].a == 0) continue;
    if (f.shape[i].a != 1 || axis >= 0) return false;
    axis = static_cast<int>(i);
  }
  if (axis < 0) return false;
  Tensor first;
  for (size_t p = 0; p < evs.size(); ++p) {
    const Tensor& t = *evs[p].consts[v];
    int64_t outer = 1, inner = 1;
    for (int i = 0; i < static_cast<int>(t.shape.size()); ++i) (i < axis ? outer : i > axis ? inner : outer) *= i == axis ? 1 : t.shape[i];
    const int64_t len = t.shape[axis];
    if (len < 1) return false;
    Tensor frame{t.type, t.shape, {}};
    frame.shape[axis] = 1;
    for (int64_t o = 0; o < outer; ++o)
      for (int64_t i = 0; i < inner; ++i) {
        const float x = t.data[o * len * inner + i];
        for (int64_t k = 1; k < len; ++k)
          if (t.data[(o * len + k) * inner + i] != x) return false;
        frame.data.push_back(x);
      }
    if (p == 0) first = std::move(frame);
    else if (frame.data != first.data) return false;
  }
  f.invariant = std::move(first);
  f.axis = axis;
  return true;
}

}  // namespace

void StreamingModel::Impl::analyse() {
  const Graph& g = *graph;
  std::vector<Evaluation> evs;
  for (int64_t p : kProbes) {
    std::vector<Shape> shapes;
    for (const auto& d : decls) {
      Shape s;
      for (const Dim& dim : d.shape) s.push_back(dim.streaming ? p : dim.value);
      shapes.push_back(s);
    }
    evs.push_back(evaluate(g, inIds, shapes, nullptr));
  }
  const size_t nv = g.names.size();
  facts.assign(nv, {});
  for (size_t v = 0; v < nv; ++v) {
    Facts& f = facts[v];
    if (!evs[0].known[v]) continue;
    f.runtime = evs[0].runtime[v];
    f.type = evs[0].types[v];
    const size_t rank = evs[0].shapes[v].size();
    bool shapeOk = evs[1].shapes[v].size() == rank && evs[2].shapes[v].size() == rank;
    for (size_t i = 0; shapeOk && i < rank; ++i) {
      Affine a;
      bool ok;
      fitAffine({evs[0].shapes[v][i], evs[1].shapes[v][i], evs[2].shapes[v][i]}, a, ok);
      if (!ok) shapeOk = false;
      f.shape.push_back(a);
    }
    if (f.runtime) {
      if (!shapeOk) {
        f.shapeIssue = "its shape is not an affine function of the stream length";
        continue;
      }
      for (size_t i = 0; i < rank; ++i) {
        if (f.shape[i].a == 0) continue;
        if (f.shape[i].a != 1 || f.axis >= 0) {
          f.shapeIssue = "it merges the streaming axis with other axes";
          break;
        }
        f.axis = static_cast<int>(i);
      }
      continue;
    }
    const Tensor& t0 = *evs[0].consts[v];
    const bool same = shapeOk && evs[1].consts[v]->shape == t0.shape && evs[2].consts[v]->shape == t0.shape;
    if (same && evs[1].consts[v]->data == t0.data && evs[2].consts[v]->data == t0.data) {
      f.value = &*evs[0].consts[v];
      continue;
    }
    if (same && t0.type == DType::Int) {
      const auto i0 = t0.ints(), i1 = evs[1].consts[v]->ints(), i2 = evs[2].consts[v]->ints();
      bool ok = true;
      for (size_t i = 0; ok && i < i0.size(); ++i) {
        Affine a;
        fitAffine({i0[i], i1[i], i2[i]}, a, ok);
        f.sym.push_back(a);
      }
      if (ok) {
        f.symbolic = true;
        continue;
      }
    }
    if (invariantAlongStream(evs, v, f)) continue;
    f.constIssue = "it uses a value that depends on the stream length";
  }
  // Keep the probe-0 constants alive: facts point into them.
  for (size_t v = 0; v < nv; ++v)
    if (facts[v].value) {
      owned.push_back(*facts[v].value);
      facts[v].value = &owned.back();
    } else if (facts[v].invariant) {
      owned.push_back(*facts[v].invariant);
      facts[v].value = &owned.back();
    }
}

size_t StreamingModel::Impl::at(int v, int64_t d) {
  if (facts[v].axis < 0 || delay[v] == d) return slot[v];
  auto key = std::make_pair(v, d);
  auto it = delayed.find(key);
  if (it != delayed.end()) return it->second;
  const size_t size = static_cast<size_t>(numel(frame[v]));
  const int64_t k = d - delay[v];
  const size_t out = alloc(size), ring = alloc(size * static_cast<size_t>(k));
  steps.push_back(std::make_unique<DelayStep>(slot[v], out, ring, size, k));
  delayed[key] = out;
  return out;
}

BufferRef StreamingModel::Impl::ref(int v, int64_t d) {
  if (v < 0) return {};
  if (facts[v].runtime) return BufferRef::arena(at(v, d));
  if (facts[v].value) return BufferRef::fixed(facts[v].value->data.data());
  return {};  // symbolic constants are only read by kernels at build time
}

std::vector<KInput> StreamingModel::Impl::frameInputs(const Node& n) {
  std::vector<KInput> ins;
  for (int v : n.inputs) {
    KInput k;
    if (v < 0) {
      k.present = false;
    } else {
      const Facts& f = facts[v];
      k.type = f.type;
      if (f.runtime) {
        k.shape = frame[v];
      } else if (f.value) {
        k.shape = f.value->shape;
        k.value = f.value;
      } else if (f.symbolic) {
        // Per frame the streaming length is 1.
        Tensor t;
        t.type = DType::Int;
        t.shape = Shape{static_cast<int64_t>(f.sym.size())};
        for (const auto& a : f.sym) t.data.push_back(static_cast<float>(a.a ? 1 : a.b));
        owned.push_back(std::move(t));
        k.shape = owned.back().shape;
        k.value = &owned.back();
      } else {
        n.fail(f.constIssue.empty() ? "an input is unknown" : f.constIssue);
      }
    }
    ins.push_back(std::move(k));
  }
  while (!ins.empty() && !ins.back().present) ins.pop_back();
  return ins;
}

void StreamingModel::Impl::finishKernel(const Node& n, BuiltKernel& k, const std::vector<BufferRef>& ins, int64_t d,
                                        bool mayView) {
  for (size_t i = 0; i < n.outputs.size(); ++i) {
    const int v = n.outputs[i];
    if (v < 0 || !facts[v].runtime) continue;
    if (k.outShapes[i] != frame[v])
      n.fail("per-frame shape " + shapeText(k.outShapes[i]) + " differs from the streamed shape " + shapeText(frame[v]));
  }
  weightBytes += k.weightBytes;
  if (mayView && k.view && n.outputs.size() == 1 && !ins.empty() && ins[0].offset != SIZE_MAX) {
    slot[n.outputs[0]] = ins[0].offset;
    delay[n.outputs[0]] = d;
    return;
  }
  std::vector<BufferRef> outs;
  for (size_t i = 0; i < k.outShapes.size(); ++i) {
    const int v = i < n.outputs.size() ? n.outputs[i] : -1;
    const size_t off = alloc(static_cast<size_t>(numel(k.outShapes[i])));
    if (v >= 0) {
      slot[v] = off;
      delay[v] = d;
    }
    outs.push_back(BufferRef::arena(off));
  }
  scratchFloats = std::max(scratchFloats, k.scratchFloats);
  steps.push_back(std::make_unique<KernelStep>(std::move(k.fn), pushPool(ins, inPool), pushPool(outs, outPool)));
}

namespace {

// Operators that map all-zero frames to all-zero frames; only these may run ahead of the
// stream on frames that exist before run 0 (padding).
bool zeroPreserving(const Node& n) {
  static const std::set<std::string> ops = {"Reshape", "Squeeze", "Unsqueeze", "Flatten", "Identity", "Dropout", "Transpose",
                                            "Concat",  "Split",   "Slice",     "Gather",  "Relu",     "LeakyRelu", "Tanh",
                                            "Neg",     "Abs",     "Mul",       "Expand",  "Tile"};
  return ops.count(n.op) > 0;
}

}  // namespace

void StreamingModel::Impl::planFramewise(const Node& n, const std::vector<int>& axes) {
  bool streamed = false;
  int64_t d = INT64_MIN;
  for (int v : n.inputs)
    if (v >= 0 && facts[v].runtime && facts[v].axis >= 0) d = std::max(d, delay[v]), streamed = true;
  if (!streamed) d = -1;
  else if (d < 0 && !zeroPreserving(n)) d = 0;  // frames before run 0 must be the padding zeros
  auto kin = frameInputs(n);
  std::vector<BufferRef> ins;
  for (size_t i = 0; i < n.inputs.size(); ++i) {
    const int v = n.inputs[i];
    if (v >= 0 && facts[v].runtime) ins.push_back(BufferRef::arena(at(v, d)));
    else if (i < kin.size() && kin[i].value) ins.push_back(BufferRef::fixed(kin[i].value->data.data()));
    else ins.push_back({});
  }
  BuiltKernel k = buildKernel(n, kin, kernelContext);
  (void)axes;
  finishKernel(n, k, ins, d, true);
}

void StreamingModel::Impl::planConvTime(const Node& n, int sx) {
  const int x = n.inputs[0];
  const Tensor& w = *facts.at(n.inputOr(1)).value;
  const size_t sp = frame[x].size() - 2;
  const size_t si = static_cast<size_t>(sx - 2);
  auto strides = n.attrInts("strides"), dil = n.attrInts("dilations"), pads = n.attrInts("pads");
  if (n.attrString("auto_pad", "NOTSET") != "NOTSET" && n.attrString("auto_pad", "NOTSET") != "VALID")
    n.fail("automatic padding along the streaming axis is not supported");
  if (n.attrString("auto_pad", "NOTSET") == "VALID") pads.clear();
  if (strides.empty()) strides.assign(sp, 1);
  if (dil.empty()) dil.assign(sp, 1);
  if (pads.empty()) pads.assign(2 * sp, 0);
  if (strides[si] != 1) n.fail("stride along the streaming axis cannot be streamed");
  const int64_t ks = w.shape[sx], width = (ks - 1) * dil[si] + 1, pb = pads[si];
  int64_t dIn = delay[x];
  int64_t reach = width - 1 - pb;  // newest input frame an output frame needs, relative to it
  if (dIn + reach < 0) dIn = -reach;
  const int64_t dOut = dIn + reach;
  // The per-frame kernel sees the window without padding along the streaming axis.
  ::onnx::NodeProto proto = *n.proto;
  for (auto& a : *proto.mutable_attribute())
    if (a.name() == "pads") {
      a.set_ints(static_cast<int>(si), 0);
      a.set_ints(static_cast<int>(si + sp), 0);
    } else if (a.name() == "auto_pad") {
      a.set_s("NOTSET");
    }
  ownedProtos.push_back(proto);
  Node wn = n;
  wn.proto = &ownedProtos.back();
  auto kin = frameInputs(n);
  kin[0].shape[sx] = width;
  BuiltKernel k = buildKernel(wn, kin, kernelContext);
  const int out = n.outputs[0];
  if (k.outShapes[0] != frame[out]) n.fail("per-frame convolution shape " + shapeText(k.outShapes[0]) + " differs from " + shapeText(frame[out]));
  const Shape& fs = frame[x];
  const int64_t outer = prefix(fs, sx), inner = numel(fs) / outer;
  const size_t win = alloc(static_cast<size_t>(numel(fs) * width));
  std::vector<BufferRef> ins;
  ins.push_back(BufferRef::arena(win));
  for (size_t i = 1; i < n.inputs.size(); ++i) ins.push_back(ref(n.inputs[i], -1));
  const size_t outOff = alloc(static_cast<size_t>(numel(frame[out])));
  slot[out] = outOff;
  delay[out] = dOut;
  weightBytes += k.weightBytes;
  scratchFloats = std::max(scratchFloats, k.scratchFloats);
  steps.push_back(std::make_unique<WindowStep>(std::move(k.fn), at(x, dIn), win, outer, inner, width, dIn, pushPool(ins, inPool),
                                               pushPool({BufferRef::arena(outOff)}, outPool)));
}

void StreamingModel::Impl::planPadTime(const Node& n, int sx, const std::vector<int64_t>& pads) {
  const int x = n.inputs[0];
  const size_t r = frame[x].size();
  if (n.attrString("mode", "constant") != "constant") n.fail("only constant padding can be streamed along the streaming axis");
  const int64_t pb = pads[sx];
  int64_t dIn = delay[x];
  const float padValue = (n.inputOr(2) >= 0 && facts[n.inputs[2]].value) ? facts[n.inputs[2]].value->data.at(0) : 0.f;
  // Zero padding may run ahead of the stream: its frames before run 0 are the arena's zeros.
  if (padValue != 0.f && dIn - pb < 0) dIn = pb;
  const int64_t dOut = dIn - pb;
  // Per frame: the same pad with nothing along the streaming axis.
  Tensor pt;
  pt.type = DType::Int;
  pt.shape = {static_cast<int64_t>(2 * r)};
  for (size_t i = 0; i < 2 * r; ++i) pt.data.push_back(i % r == static_cast<size_t>(sx) ? 0.f : static_cast<float>(pads[i]));
  owned.push_back(std::move(pt));
  auto kin = frameInputs(n);
  kin.resize(std::max<size_t>(kin.size(), 2), KInput{{}, DType::Float, nullptr, false});
  kin[1] = KInput{owned.back().shape, DType::Int, &owned.back(), true};
  if (kin.size() > 3) kin.resize(3);  // pads now cover every axis
  float value = 0.f;
  if (kin.size() > 2 && kin[2].present && kin[2].value) value = kin[2].value->data.at(0);
  BuiltKernel k = buildKernel(n, kin, kernelContext);
  const int out = n.outputs[0];
  if (k.outShapes[0] != frame[out]) n.fail("per-frame pad shape differs from the streamed shape");
  std::vector<BufferRef> ins = {BufferRef::arena(at(x, dIn))};
  for (size_t i = 1; i < n.inputs.size() && i < 3; ++i) ins.push_back(ref(n.inputs[i], -1));
  ins[1] = BufferRef::fixed(owned.back().data.data());
  const size_t outOff = alloc(static_cast<size_t>(numel(frame[out])));
  slot[out] = outOff;
  delay[out] = dOut;
  steps.push_back(std::make_unique<PadTimeStep>(std::move(k.fn), outOff, static_cast<size_t>(numel(frame[out])), value, dIn,
                                                pushPool(ins, inPool), pushPool({BufferRef::arena(outOff)}, outPool)));
}

void StreamingModel::Impl::planSliceTime(const Node& n, int sx) {
  const int x = n.inputs[0];
  if (graph->opset < 10) n.fail("slice attributes form is not supported");
  auto symOf = [&](int v, const char* what) -> std::vector<Affine> {
    if (v < 0) return {};
    const Facts& f = facts[v];
    if (f.runtime) n.fail(std::string(what) + " must be known when the graph is prepared");
    if (f.symbolic) return f.sym;
    if (!f.value) n.fail(f.constIssue);
    std::vector<Affine> r;
    for (int64_t i : f.value->ints()) r.push_back({0, i});
    return r;
  };
  const auto starts = symOf(n.inputOr(1), "starts"), ends = symOf(n.inputOr(2), "ends");
  auto axes = symOf(n.inputOr(3), "axes"), steps_ = symOf(n.inputOr(4), "steps");
  const int64_t rank = static_cast<int64_t>(frame[x].size());
  int64_t start = 0;
  std::vector<size_t> keep;
  for (size_t i = 0; i < starts.size(); ++i) {
    int64_t ax = axes.empty() ? static_cast<int64_t>(i) : axes[i].b;
    if (ax < 0) ax += rank;
    if (ax != sx) {
      keep.push_back(i);
      continue;
    }
    if (!steps_.empty() && (steps_[i].a || steps_[i].b != 1)) n.fail("a step other than 1 along the streaming axis cannot be streamed");
    const Affine s = starts[i], e = ends[i];
    if (s.a != 0 || s.b < 0) n.fail("a start relative to the end of the streaming axis cannot be streamed");
    const bool endOpen = e.a == 1 || (e.a == 0 && (e.b < 0 || e.b >= (int64_t{1} << 40)));
    if (!endOpen) n.fail("a fixed end along the streaming axis cannot be streamed");
    start = s.b;
  }
  // Per frame: the same slice on the other axes only.
  auto kin = frameInputs(n);
  std::vector<Tensor> parts(4);
  for (size_t j = 0; j < 4; ++j) {
    parts[j].type = DType::Int;
    parts[j].shape = {static_cast<int64_t>(keep.size())};
  }
  for (size_t i : keep) {
    parts[0].data.push_back(static_cast<float>(starts[i].b));
    parts[1].data.push_back(static_cast<float>(ends[i].a ? 1 : ends[i].b));
    parts[2].data.push_back(static_cast<float>(axes.empty() ? static_cast<int64_t>(i) : axes[i].b));
    parts[3].data.push_back(static_cast<float>(steps_.empty() ? 1 : steps_[i].b));
  }
  kin.resize(5, KInput{{}, DType::Float, nullptr, false});
  for (size_t j = 0; j < 4; ++j) {
    owned.push_back(parts[j]);
    kin[j + 1] = KInput{owned.back().shape, DType::Int, &owned.back(), true};
  }
  BuiltKernel k = buildKernel(n, kin, kernelContext);
  const int64_t dIn = delay[x];
  finishKernel(n, k, {BufferRef::arena(at(x, dIn))}, dIn + start, keep.empty());
}

void StreamingModel::Impl::planRecurrentTime(const Node& n) {
  const int x = n.inputs[0];
  for (size_t i = 1; i < n.outputs.size(); ++i)
    if (n.outputs[i] >= 0 && facts[n.outputs[i]].runtime) {
      // Final states summarise the whole sequence; only their absence is streamable.
      bool used = std::find(outIds.begin(), outIds.end(), n.outputs[i]) != outIds.end();
      for (const auto& m : graph->nodes)
        for (int v : m.inputs) used = used || v == n.outputs[i];
      if (used) n.fail("the final state over the streaming axis cannot be streamed");
    }
  const bool lstm = n.op == "LSTM";
  auto kin = frameInputs(n);
  kin.resize(lstm ? 7 : 6, KInput{{}, DType::Float, nullptr, false});
  const Shape xs = frame[x];
  const Tensor& r = *facts.at(n.inputOr(2)).value;
  const int64_t hidden = r.shape.at(2), batch = xs.at(1);
  const Shape hs = {1, batch, hidden};
  kin[5] = KInput{hs, DType::Float, nullptr, true};
  if (lstm) kin[6] = KInput{hs, DType::Float, nullptr, true};
  BuiltKernel k = buildKernel(n, kin, kernelContext);
  const int64_t dIn = std::max<int64_t>(delay[x], 0);  // the recurrence must see padding frames too
  const size_t stateSize = static_cast<size_t>(numel(hs));
  std::vector<size_t> state = {alloc(stateSize)};
  if (lstm) state.push_back(alloc(stateSize));
  std::vector<BufferRef> init = {ref(n.inputOr(5), -1)};
  if (lstm) init.push_back(ref(n.inputOr(6), -1));
  std::vector<BufferRef> ins;
  ins.push_back(BufferRef::arena(at(x, dIn)));
  for (int i = 1; i < 5; ++i) ins.push_back({});
  ins.push_back(BufferRef::arena(state[0]));
  if (lstm) ins.push_back(BufferRef::arena(state[1]));
  const int y = n.outputs[0];
  const size_t yOff = alloc(static_cast<size_t>(numel(k.outShapes[0])));
  if (y >= 0) {
    if (k.outShapes[0] != frame[y]) n.fail("per-frame recurrent output differs from the streamed shape");
    slot[y] = yOff;
    delay[y] = dIn;
  }
  std::vector<BufferRef> outs = {BufferRef::arena(yOff), BufferRef::arena(state[0])};
  if (lstm) outs.push_back(BufferRef::arena(state[1]));
  weightBytes += k.weightBytes;
  scratchFloats = std::max(scratchFloats, k.scratchFloats);
  steps.push_back(std::make_unique<RecurrentStep>(std::move(k.fn), yOff, static_cast<size_t>(numel(k.outShapes[0])), state, init,
                                                  stateSize, dIn, pushPool(ins, inPool), pushPool(outs, outPool)));
}

void StreamingModel::Impl::plan() {
  const Graph& g = *graph;
  const size_t nv = g.names.size();
  slot.assign(nv, SIZE_MAX);
  delay.assign(nv, -1);
  frame.assign(nv, {});
  for (size_t v = 0; v < nv; ++v)
    if (facts[v].runtime && facts[v].shapeIssue.empty()) frame[v] = frameShape(facts[v].shape);
  for (size_t i = 0; i < inIds.size(); ++i) {
    const int v = inIds[i];
    slot[v] = alloc(static_cast<size_t>(numel(inFrame[i])));
    delay[v] = inAxis[i] >= 0 ? 0 : -1;
    inSlot.push_back(slot[v]);
  }
  // Only what the declared outputs need is planned.
  std::vector<bool> needed(nv, false), nodeNeeded(g.nodes.size(), false);
  for (int v : outIds) needed[v] = true;
  for (size_t i = g.nodes.size(); i-- > 0;) {
    const Node& n = g.nodes[i];
    for (int v : n.outputs)
      if (v >= 0 && needed[v]) nodeNeeded[i] = true;
    if (nodeNeeded[i])
      for (int v : n.inputs)
        if (v >= 0) needed[v] = true;
  }
  for (size_t ni = 0; ni < g.nodes.size(); ++ni) {
    const Node& n = g.nodes[ni];
    bool runtimeOut = false;
    for (int v : n.outputs) runtimeOut = runtimeOut || (v >= 0 && facts[v].runtime);
    if (!nodeNeeded[ni] || !runtimeOut) continue;
    planNode(n, needed);
    stepLabels.resize(steps.size(), n.name.empty() ? n.op : n.op + " " + n.name);
  }
  for (int v : outIds) {
    const Facts& f = facts[v];
    if (f.runtime) {
      if (slot[v] == SIZE_MAX) throw ModelError("", "", "output '" + g.names[v] + "' was not planned");
      const int64_t d = std::max<int64_t>(delay[v], 0);
      outSlot.push_back(f.axis >= 0 ? at(v, d) : slot[v]);
      outFrame.push_back(frame[v]);
      outAxis.push_back(f.axis);
      outDelay.push_back(f.axis >= 0 ? d : 0);
    } else {
      if (!f.value) throw ModelError("", "", "output '" + g.names[v] + "' depends on the stream length without streaming");
      outSlot.push_back(SIZE_MAX);
      outFrame.push_back(f.value->shape);
      outAxis.push_back(f.invariant ? f.axis : -1);
      outDelay.push_back(0);
    }
    outAffine.push_back(f.shape);
  }
  stepLabels.resize(steps.size(), "delay line");
}

void StreamingModel::Impl::planNode(const Node& n, const std::vector<bool>& needed) {
  const Graph& g = *graph;
  std::vector<int> axes;
  bool anyStream = false;
  for (int v : n.inputs) {
    if (v >= 0 && facts[v].runtime && !facts[v].shapeIssue.empty())
      n.fail("input '" + g.names[v] + "' cannot be streamed: " + facts[v].shapeIssue);
    const int a = (v >= 0 && facts[v].runtime) ? facts[v].axis : -1;
    axes.push_back(a);
    anyStream = anyStream || a >= 0;
  }
  for (int v : n.outputs) {
    if (v < 0 || !needed[v] || !facts[v].runtime) continue;
    if (!facts[v].shapeIssue.empty()) n.fail("output '" + g.names[v] + "' cannot be streamed: " + facts[v].shapeIssue);
    if (anyStream && facts[v].axis < 0) n.fail("it reduces over the streaming axis, which cannot be streamed");
  }
  const int sx = axes.empty() ? -1 : axes[0];
  const std::string& op = n.op;
  auto rank = [&](size_t i) { return static_cast<int>(frame[n.inputs[i]].size()); };
  if (op == "Conv" || op == "ConvTranspose") {
    if (sx == 1) n.fail("convolution over channels along the streaming axis cannot be streamed");
    for (size_t i = 1; i < axes.size(); ++i)
      if (axes[i] >= 0) n.fail("weights along the streaming axis cannot be streamed");
    bool trivial = true;
    if (sx >= 2) {
      const Tensor* w = facts[n.inputs.at(1)].value;
      if (!w) n.fail("weights must be known when the graph is prepared");
      const size_t sp = frame[n.inputs[0]].size() - 2, si = static_cast<size_t>(sx - 2);
      const auto pads = n.attrInts("pads"), strides = n.attrInts("strides");
      trivial = w->shape[sx] == 1 && (pads.empty() || (pads[si] == 0 && pads[si + sp] == 0)) &&
                (strides.empty() || strides[si] == 1) && n.attrString("auto_pad", "NOTSET") == "NOTSET";
      if (op == "ConvTranspose" && !trivial)
        n.fail("a transposed convolution with extent along the streaming axis cannot be streamed");
    }
    if (trivial) planFramewise(n, axes);
    else planConvTime(n, sx);
    return;
  }
  if (op == "BatchNormalization" && sx == 1) n.fail("normalising channels along the streaming axis cannot be streamed");
  if (op == "MatMul") {
    if (sx >= 0 && sx == rank(0) - 1) n.fail("contracting the streaming axis cannot be streamed");
    if (axes.size() > 1 && axes[1] >= 0 && (rank(1) == 1 || axes[1] == rank(1) - 2))
      n.fail("contracting the streaming axis cannot be streamed");
  }
  if (op == "Gemm") {
    if (sx >= 0 && sx == (n.attrInt("transA", 0) ? 0 : 1)) n.fail("contracting the streaming axis cannot be streamed");
    if (axes.size() > 1 && axes[1] >= 0) n.fail("a streamed right operand cannot be streamed");
  }
  if (op == "Einsum") {
    std::string eq = n.attrString("equation", "");
    eq.erase(std::remove(eq.begin(), eq.end(), ' '), eq.end());
    const auto arrow = eq.find("->");
    const std::string rhs = arrow == std::string::npos ? "" : eq.substr(arrow + 2);
    std::vector<std::string> terms(1);
    for (char c : eq.substr(0, arrow)) {
      if (c == ',') terms.emplace_back();
      else terms.back().push_back(c);
    }
    for (size_t i = 0; i < axes.size() && i < terms.size(); ++i)
      if (axes[i] >= 0 && static_cast<size_t>(axes[i]) < terms[i].size() && rhs.find(terms[i][axes[i]]) == std::string::npos)
        n.fail("summing over the streaming axis cannot be streamed");
  }
  if (op.rfind("Reduce", 0) == 0 && sx >= 0) {
    bool noop = false;
    const auto red = reducedAxes(n, frameInputs(n), g.opset, noop);
    if (red[sx]) n.fail("it reduces over the streaming axis, which cannot be streamed");
  }
  if ((op == "Softmax" || op == "LogSoftmax") && sx >= 0) {
    if (g.opset < 13) {
      if (sx >= normAxis(n, n.attrInt("axis", 1), rank(0))) n.fail("softmax over the streaming axis cannot be streamed");
    } else if (sx == normAxis(n, n.attrInt("axis", -1), rank(0))) {
      n.fail("softmax over the streaming axis cannot be streamed");
    }
  }
  if ((op == "Concat" || op == "Split") && sx >= 0) {
    int sxAny = sx;
    for (int a : axes) sxAny = std::max(sxAny, a);
    if (normAxis(n, n.attrInt("axis", 0), rank(0)) == sxAny) n.fail("joining or splitting along the streaming axis cannot be streamed");
  }
  if (op == "Gather" && sx >= 0 && sx == normAxis(n, n.attrInt("axis", 0), rank(0)))
    n.fail("gathering along the streaming axis cannot be streamed");
  if ((op == "Reshape" || op == "Flatten") && sx >= 0) {
    const int out = n.outputs[0];
    if (prefix(frame[n.inputs[0]], sx) != prefix(frame[out], facts[out].axis))
      n.fail("reshaping moves data across the streaming axis, which cannot be streamed");
  }
  if (op == "Slice" && sx >= 0) {
    bool onStream = false;
    const int av = n.inputOr(3);
    if (av < 0) onStream = sx < static_cast<int>(facts[n.inputs.at(1)].value ? facts[n.inputs[1]].value->data.size()
                                                                             : facts[n.inputs[1]].sym.size());
    else if (facts[av].value)
      for (int64_t a : facts[av].value->ints()) onStream = onStream || normAxis(n, a, rank(0)) == sx;
    else n.fail("axes must be known when the graph is prepared");
    if (onStream) planSliceTime(n, sx);
    else planFramewise(n, axes);
    return;
  }
  if (op == "Pad" && sx >= 0) {
    const int r = rank(0);
    const Facts& pf = facts[n.inputs.at(1)];
    if (!pf.value) n.fail("pads must not depend on the stream length");
    const auto raw = pf.value->ints();
    std::vector<int64_t> pads(2 * r, 0);
    const int av = n.inputOr(3);
    if (av >= 0) {
      if (!facts[av].value) n.fail("axes must be known when the graph is prepared");
      const auto ax = facts[av].value->ints();
      for (size_t i = 0; i < ax.size(); ++i) {
        const int64_t a = normAxis(n, ax[i], r);
        pads[a] = raw.at(i);
        pads[a + r] = raw.at(i + ax.size());
      }
    } else {
      if (static_cast<int>(raw.size()) != 2 * r) n.fail("pads length does not match the input rank");
      pads = raw;
    }
    if (pads[sx] != 0 || pads[sx + r] != 0) {
      if (av >= 0) n.fail("padding the streaming axis through explicit axes is not supported");
      planPadTime(n, sx, pads);
    } else {
      planFramewise(n, axes);
    }
    return;
  }
  if (op == "GRU" || op == "LSTM") {
    for (size_t i = 1; i < axes.size(); ++i)
      if (axes[i] >= 0) n.fail("weights or initial state along the streaming axis cannot be streamed");
    if (sx == 2) n.fail("features along the streaming axis cannot be streamed");
    if (sx == 0) {
      planRecurrentTime(n);
      return;
    }
  }
  planFramewise(n, axes);
}

StreamingModel::StreamingModel(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
StreamingModel::~StreamingModel() = default;

std::shared_ptr<const StreamingModel> StreamingModel::create(const ModelSpec& spec) {
  auto impl = std::make_unique<Impl>();
  impl->decls = spec.inputs;
  impl->outNames = spec.outputs;
  impl->graph = loadGraph(spec);
  impl->kernelContext = KernelContext{impl->graph->opset, resolveWeightPrecision(spec.weights) == WeightPrecision::fp16};
  impl->bindDeclarations();
  impl->analyse();
  impl->plan();
  return std::make_shared<const StreamingModel>(std::move(impl));
}

size_t StreamingModel::inputCount() const noexcept { return impl_->inIds.size(); }
size_t StreamingModel::outputCount() const noexcept { return impl_->outIds.size(); }
const std::string& StreamingModel::inputName(size_t i) const { return impl_->decls.at(i).name; }
const std::string& StreamingModel::outputName(size_t i) const { return impl_->outNames.at(i); }
const std::vector<int64_t>& StreamingModel::inputShape(size_t i) const { return impl_->inFrame.at(i); }
const std::vector<int64_t>& StreamingModel::outputShape(size_t i) const { return impl_->outFrame.at(i); }
size_t StreamingModel::inputSize(size_t i) const { return static_cast<size_t>(numel(impl_->inFrame.at(i))); }
size_t StreamingModel::outputSize(size_t i) const { return static_cast<size_t>(numel(impl_->outFrame.at(i))); }
int StreamingModel::outputStreamAxis(size_t i) const { return impl_->outAxis.at(i); }
int64_t StreamingModel::outputDelay(size_t i) const { return impl_->outDelay.at(i); }
size_t StreamingModel::arenaBytes() const noexcept { return sizeof(float) * (impl_->arenaFloats + impl_->scratchFloats); }
size_t StreamingModel::weightBytes() const noexcept { return impl_->weightBytes; }
WeightPrecision StreamingModel::weightPrecision() const noexcept {
  return impl_->kernelContext.halfWeights ? WeightPrecision::fp16 : WeightPrecision::fp32;
}

std::unique_ptr<StreamingState> StreamingModel::newState() const {
  auto s = std::make_unique<StreamingState::Impl>();
  s->arena.assign(impl_->arenaFloats, 0.f);
  s->scratch.assign(std::max<size_t>(impl_->scratchFloats, 1), 0.f);
  auto resolve = [&](const BufferRef& r) -> float* {
    if (r.constant) return const_cast<float*>(r.constant);
    if (r.offset == SIZE_MAX) return nullptr;
    return s->arena.data() + r.offset;
  };
  for (const auto& r : impl_->inPool) s->inPool.push_back(resolve(r));
  for (const auto& r : impl_->outPool) s->outPool.push_back(resolve(r));
  return std::unique_ptr<StreamingState>(new StreamingState(std::move(s)));
}

void StreamingModel::Impl::loadInputs(StreamingState::Impl& s, const float* const* inputs) const {
  for (size_t i = 0; i < inSlot.size(); ++i)
    std::memcpy(s.arena.data() + inSlot[i], inputs[i], sizeof(float) * static_cast<size_t>(numel(inFrame[i])));
}

void StreamingModel::Impl::storeOutputs(StreamingState::Impl& s, float* const* outputs) const {
  for (size_t i = 0; i < outSlot.size(); ++i) {
    const size_t count = static_cast<size_t>(numel(outFrame[i]));
    if (s.frame < outDelay[i]) std::fill(outputs[i], outputs[i] + count, 0.f);
    else if (outSlot[i] == SIZE_MAX) std::memcpy(outputs[i], facts[outIds[i]].value->data.data(), sizeof(float) * count);
    else std::memcpy(outputs[i], s.arena.data() + outSlot[i], sizeof(float) * count);
  }
  ++s.frame;
}

void StreamingModel::run(StreamingState& state, const float* const* inputs, float* const* outputs) const {
  StreamingState::Impl& s = *state.impl_;
  impl_->loadInputs(s, inputs);
  const RunContext ctx{s.arena.data(), s.scratch.data(), s.inPool.data(), s.outPool.data(), s.frame};
  for (const auto& step : impl_->steps) step->run(ctx);
  impl_->storeOutputs(s, outputs);
}

void StreamingModel::runTimed(StreamingState& state, const float* const* inputs, float* const* outputs,
                              double* stepSeconds) const {
  using Clock = std::chrono::steady_clock;
  StreamingState::Impl& s = *state.impl_;
  impl_->loadInputs(s, inputs);
  const RunContext ctx{s.arena.data(), s.scratch.data(), s.inPool.data(), s.outPool.data(), s.frame};
  for (size_t j = 0; j < impl_->steps.size(); ++j) {
    const auto t0 = Clock::now();
    impl_->steps[j]->run(ctx);
    stepSeconds[j] += std::chrono::duration<double>(Clock::now() - t0).count();
  }
  impl_->storeOutputs(s, outputs);
}

const std::vector<std::string>& StreamingModel::stepLabels() const noexcept { return impl_->stepLabels; }

std::vector<int64_t> StreamingModel::offlineOutputShape(size_t i, int64_t T) const {
  std::vector<int64_t> s;
  for (const auto& a : impl_->outAffine.at(i)) s.push_back(a.at(T));
  return s;
}

std::vector<std::vector<float>> StreamingModel::runOffline(const std::vector<const float*>& inputs, int64_t T) const {
  const Impl& m = *impl_;
  if (inputs.size() != m.inIds.size()) throw std::invalid_argument("runOffline: wrong number of inputs");
  std::vector<Shape> shapes;
  for (const auto& d : m.decls) {
    Shape s;
    for (const Dim& dim : d.shape) s.push_back(dim.streaming ? T : dim.value);
    shapes.push_back(s);
  }
  Evaluation ev = evaluate(*m.graph, m.inIds, shapes, &inputs, m.kernelContext.halfWeights);
  std::vector<std::vector<float>> out;
  for (int v : m.outIds) out.push_back(ev.consts[v] ? ev.consts[v]->data : ev.data[v]);
  return out;
}

}  // namespace korvel::onnx
