// Planning: one step per operator on one frame over a shared arena, with windows, delay lines and
// recurrent state where an operator reaches along the streaming axis.
#include <algorithm>

#include "onnx/OpTable.h"
#include "onnx/StreamingModelImpl.h"

namespace korvel::onnx {

namespace {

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
            n.fail("per-frame shape " + shapeText(k.outShapes[i]) + " differs from the streamed shape " +
                   shapeText(frame[v]));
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

namespace {}  // namespace

void StreamingModel::Impl::planFramewise(const Node& n, const std::vector<int>& axes) {
    bool streamed = false;
    int64_t d = INT64_MIN;
    for (int v : n.inputs)
        if (v >= 0 && facts[v].runtime && facts[v].axis >= 0) d = std::max(d, delay[v]), streamed = true;
    if (!streamed)
        d = -1;
    else if (d < 0 && !opRow(n.kind).zeroPreserving)
        d = 0;  // frames before run 0 must be the padding zeros
    auto kin = frameInputs(n);
    std::vector<BufferRef> ins;
    for (size_t i = 0; i < n.inputs.size(); ++i) {
        const int v = n.inputs[i];
        if (v >= 0 && facts[v].runtime)
            ins.push_back(BufferRef::arena(at(v, d)));
        else if (i < kin.size() && kin[i].value)
            ins.push_back(BufferRef::fixed(kin[i].value->data.data()));
        else
            ins.push_back({});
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
    if (k.outShapes[0] != frame[out])
        n.fail("per-frame convolution shape " + shapeText(k.outShapes[0]) + " differs from " + shapeText(frame[out]));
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
    steps.push_back(std::make_unique<WindowStep>(std::move(k.fn), at(x, dIn), win, outer, inner, width, dIn,
                                                 pushPool(ins, inPool), pushPool({BufferRef::arena(outOff)}, outPool)));
}

void StreamingModel::Impl::planPadTime(const Node& n, int sx, const std::vector<int64_t>& pads) {
    const int x = n.inputs[0];
    const size_t r = frame[x].size();
    if (n.attrString("mode", "constant") != "constant")
        n.fail("only constant padding can be streamed along the streaming axis");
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
    for (size_t i = 0; i < 2 * r; ++i)
        pt.data.push_back(i % r == static_cast<size_t>(sx) ? 0.f : static_cast<float>(pads[i]));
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
    steps.push_back(std::make_unique<PadTimeStep>(std::move(k.fn), outOff, static_cast<size_t>(numel(frame[out])),
                                                  value, dIn, pushPool(ins, inPool),
                                                  pushPool({BufferRef::arena(outOff)}, outPool)));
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
        if (!steps_.empty() && (steps_[i].a || steps_[i].b != 1))
            n.fail("a step other than 1 along the streaming axis cannot be streamed");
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
    const bool lstm = n.kind == Op::LSTM;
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
    steps.push_back(std::make_unique<RecurrentStep>(std::move(k.fn), yOff, static_cast<size_t>(numel(k.outShapes[0])),
                                                    state, init, stateSize, dIn, pushPool(ins, inPool),
                                                    pushPool(outs, outPool)));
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
            if (!f.value)
                throw ModelError("", "", "output '" + g.names[v] + "' depends on the stream length without streaming");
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
        if (!facts[v].shapeIssue.empty())
            n.fail("output '" + g.names[v] + "' cannot be streamed: " + facts[v].shapeIssue);
        if (anyStream && facts[v].axis < 0) n.fail("it reduces over the streaming axis, which cannot be streamed");
    }
    const int sx = axes.empty() ? -1 : axes[0];
    // What the operator does along the streaming axis decides how it is planned.
    const StreamRule rule = opRow(n.kind).stream;
    auto rank = [&](size_t i) { return static_cast<int>(frame[n.inputs[i]].size()); };
    if (rule == StreamRule::convolution) {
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
            if (n.kind == Op::ConvTranspose && !trivial)
                n.fail("a transposed convolution with extent along the streaming axis cannot be streamed");
        }
        if (trivial)
            planFramewise(n, axes);
        else
            planConvTime(n, sx);
        return;
    }
    if (rule == StreamRule::channels && sx == 1)
        n.fail("normalising channels along the streaming axis cannot be streamed");
    if (rule == StreamRule::matMul) {
        if (sx >= 0 && sx == rank(0) - 1) n.fail("contracting the streaming axis cannot be streamed");
        if (axes.size() > 1 && axes[1] >= 0 && (rank(1) == 1 || axes[1] == rank(1) - 2))
            n.fail("contracting the streaming axis cannot be streamed");
    }
    if (rule == StreamRule::gemm) {
        if (sx >= 0 && sx == (n.attrInt("transA", 0) ? 0 : 1))
            n.fail("contracting the streaming axis cannot be streamed");
        if (axes.size() > 1 && axes[1] >= 0) n.fail("a streamed right operand cannot be streamed");
    }
    if (rule == StreamRule::einsum) {
        std::string eq = n.attrString("equation", "");
        eq.erase(std::remove(eq.begin(), eq.end(), ' '), eq.end());
        const auto arrow = eq.find("->");
        const std::string rhs = arrow == std::string::npos ? "" : eq.substr(arrow + 2);
        std::vector<std::string> terms(1);
        for (char c : eq.substr(0, arrow)) {
            if (c == ',')
                terms.emplace_back();
            else
                terms.back().push_back(c);
        }
        for (size_t i = 0; i < axes.size() && i < terms.size(); ++i)
            if (axes[i] >= 0 && static_cast<size_t>(axes[i]) < terms[i].size() &&
                rhs.find(terms[i][axes[i]]) == std::string::npos)
                n.fail("summing over the streaming axis cannot be streamed");
    }
    if (rule == StreamRule::reduce && sx >= 0) {
        bool noop = false;
        const auto red = reducedAxes(n, frameInputs(n), g.opset, noop);
        if (red[sx]) n.fail("it reduces over the streaming axis, which cannot be streamed");
    }
    if (rule == StreamRule::softmax && sx >= 0) {
        if (g.opset < 13) {
            if (sx >= normAxis(n, n.attrInt("axis", 1), rank(0)))
                n.fail("softmax over the streaming axis cannot be streamed");
        } else if (sx == normAxis(n, n.attrInt("axis", -1), rank(0))) {
            n.fail("softmax over the streaming axis cannot be streamed");
        }
    }
    if (rule == StreamRule::joinSplit && sx >= 0) {
        int sxAny = sx;
        for (int a : axes) sxAny = std::max(sxAny, a);
        if (normAxis(n, n.attrInt("axis", 0), rank(0)) == sxAny)
            n.fail("joining or splitting along the streaming axis cannot be streamed");
    }
    if (rule == StreamRule::gather && sx >= 0 && sx == normAxis(n, n.attrInt("axis", 0), rank(0)))
        n.fail("gathering along the streaming axis cannot be streamed");
    if (rule == StreamRule::reshape && sx >= 0) {
        const int out = n.outputs[0];
        if (prefix(frame[n.inputs[0]], sx) != prefix(frame[out], facts[out].axis))
            n.fail("reshaping moves data across the streaming axis, which cannot be streamed");
    }
    if (rule == StreamRule::slice && sx >= 0) {
        bool onStream = false;
        const int av = n.inputOr(3);
        if (av < 0)
            onStream = sx < static_cast<int>(facts[n.inputs.at(1)].value ? facts[n.inputs[1]].value->data.size()
                                                                         : facts[n.inputs[1]].sym.size());
        else if (facts[av].value)
            for (int64_t a : facts[av].value->ints()) onStream = onStream || normAxis(n, a, rank(0)) == sx;
        else
            n.fail("axes must be known when the graph is prepared");
        if (onStream)
            planSliceTime(n, sx);
        else
            planFramewise(n, axes);
        return;
    }
    if (rule == StreamRule::pad && sx >= 0) {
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
    if (rule == StreamRule::recurrent) {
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

}  // namespace korvel::onnx
