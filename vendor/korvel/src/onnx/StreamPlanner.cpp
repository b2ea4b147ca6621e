// Planning: one step per operator on one frame over a shared arena, with windows, delay lines and
// recurrent state where an operator reaches along the streaming axis.
#include <algorithm>

#include "onnx/OpTable.h"
#include "onnx/StreamingModelImpl.h"

namespace korvel::onnx {

namespace {

Shape frame_shape(const std::vector<Affine>& s) {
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

std::vector<KInput> StreamingModel::Impl::frame_inputs(const Node& n) {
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
                t.type = DType::integer;
                t.shape = Shape{static_cast<int64_t>(f.sym.size())};
                for (const auto& a : f.sym) t.data.push_back(static_cast<float>(a.a ? 1 : a.b));
                owned.push_back(std::move(t));
                k.shape = owned.back().shape;
                k.value = &owned.back();
            } else {
                n.fail(f.const_issue.empty() ? "an input is unknown" : f.const_issue);
            }
        }
        ins.push_back(std::move(k));
    }
    while (!ins.empty() && !ins.back().present) ins.pop_back();
    return ins;
}

void StreamingModel::Impl::finish_kernel(const Node& n, BuiltKernel& k, const std::vector<BufferRef>& ins, int64_t d,
                                         bool may_view) {
    for (size_t i = 0; i < n.outputs.size(); ++i) {
        const int v = n.outputs[i];
        if (v < 0 || !facts[v].runtime) continue;
        if (k.out_shapes[i] != frame[v])
            n.fail("per-frame shape " + shape_text(k.out_shapes[i]) + " differs from the streamed shape " +
                   shape_text(frame[v]));
    }
    weight_bytes += k.weight_bytes;
    if (may_view && k.view && n.outputs.size() == 1 && !ins.empty() && ins[0].offset != SIZE_MAX) {
        slot[n.outputs[0]] = ins[0].offset;
        delay[n.outputs[0]] = d;
        return;
    }
    std::vector<BufferRef> outs;
    for (size_t i = 0; i < k.out_shapes.size(); ++i) {
        const int v = i < n.outputs.size() ? n.outputs[i] : -1;
        const size_t off = alloc(static_cast<size_t>(numel(k.out_shapes[i])));
        if (v >= 0) {
            slot[v] = off;
            delay[v] = d;
        }
        outs.push_back(BufferRef::arena(off));
    }
    scratch_floats = std::max(scratch_floats, k.scratch_floats);
    steps.push_back(std::make_unique<KernelStep>(std::move(k.fn), push_pool(ins, in_pool), push_pool(outs, out_pool)));
}

namespace {}  // namespace

void StreamingModel::Impl::plan_framewise(const Node& n, const std::vector<int>& axes) {
    bool streamed = false;
    int64_t d = INT64_MIN;
    for (int v : n.inputs)
        if (v >= 0 && facts[v].runtime && facts[v].axis >= 0) d = std::max(d, delay[v]), streamed = true;
    if (!streamed)
        d = -1;
    else if (d < 0 && !op_row(n.kind).zero_preserving)
        d = 0;  // frames before run 0 must be the padding zeros
    auto kin = frame_inputs(n);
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
    BuiltKernel k = build_kernel(n, kin, kernel_context);
    (void)axes;
    finish_kernel(n, k, ins, d, true);
}

void StreamingModel::Impl::plan_conv_time(const Node& n, int sx) {
    const int x = n.inputs[0];
    const Tensor& w = *facts.at(n.input_or(1)).value;
    const size_t sp = frame[x].size() - 2;
    const size_t si = static_cast<size_t>(sx - 2);
    auto strides = n.attr_ints("strides"), dil = n.attr_ints("dilations"), pads = n.attr_ints("pads");
    if (n.attr_string("auto_pad", "NOTSET") != "NOTSET" && n.attr_string("auto_pad", "NOTSET") != "VALID")
        n.fail("automatic padding along the streaming axis is not supported");
    if (n.attr_string("auto_pad", "NOTSET") == "VALID") pads.clear();
    if (strides.empty()) strides.assign(sp, 1);
    if (dil.empty()) dil.assign(sp, 1);
    if (pads.empty()) pads.assign(2 * sp, 0);
    if (strides[si] != 1) n.fail("stride along the streaming axis cannot be streamed");
    const int64_t ks = w.shape[sx], width = (ks - 1) * dil[si] + 1, pb = pads[si];
    int64_t d_in = delay[x];
    int64_t reach = width - 1 - pb;  // newest input frame an output frame needs, relative to it
    if (d_in + reach < 0) d_in = -reach;
    const int64_t d_out = d_in + reach;
    // The per-frame kernel sees the window without padding along the streaming axis.
    ::onnx::NodeProto proto = *n.proto;
    for (auto& a : *proto.mutable_attribute())
        if (a.name() == "pads") {
            a.set_ints(static_cast<int>(si), 0);
            a.set_ints(static_cast<int>(si + sp), 0);
        } else if (a.name() == "auto_pad") {
            a.set_s("NOTSET");
        }
    owned_protos.push_back(proto);
    Node wn = n;
    wn.proto = &owned_protos.back();
    auto kin = frame_inputs(n);
    kin[0].shape[sx] = width;
    BuiltKernel k = build_kernel(wn, kin, kernel_context);
    const int out = n.outputs[0];
    if (k.out_shapes[0] != frame[out])
        n.fail("per-frame convolution shape " + shape_text(k.out_shapes[0]) + " differs from " +
               shape_text(frame[out]));
    const Shape& fs = frame[x];
    const int64_t outer = prefix(fs, sx), inner = numel(fs) / outer;
    const size_t win = alloc(static_cast<size_t>(numel(fs) * width));
    std::vector<BufferRef> ins;
    ins.push_back(BufferRef::arena(win));
    for (size_t i = 1; i < n.inputs.size(); ++i) ins.push_back(ref(n.inputs[i], -1));
    const size_t out_off = alloc(static_cast<size_t>(numel(frame[out])));
    slot[out] = out_off;
    delay[out] = d_out;
    weight_bytes += k.weight_bytes;
    scratch_floats = std::max(scratch_floats, k.scratch_floats);
    steps.push_back(std::make_unique<WindowStep>(std::move(k.fn), at(x, d_in), win, outer, inner, width, d_in,
                                                 push_pool(ins, in_pool),
                                                 push_pool({BufferRef::arena(out_off)}, out_pool)));
}

void StreamingModel::Impl::plan_pad_time(const Node& n, int sx, const std::vector<int64_t>& pads) {
    const int x = n.inputs[0];
    const size_t r = frame[x].size();
    if (n.attr_string("mode", "constant") != "constant")
        n.fail("only constant padding can be streamed along the streaming axis");
    const int64_t pb = pads[sx];
    int64_t d_in = delay[x];
    const float pad_value =
        (n.input_or(2) >= 0 && facts[n.inputs[2]].value) ? facts[n.inputs[2]].value->data.at(0) : 0.f;
    // Zero padding may run ahead of the stream: its frames before run 0 are the arena's zeros.
    if (pad_value != 0.f && d_in - pb < 0) d_in = pb;
    const int64_t d_out = d_in - pb;
    // Per frame: the same pad with nothing along the streaming axis.
    Tensor pt;
    pt.type = DType::integer;
    pt.shape = {static_cast<int64_t>(2 * r)};
    for (size_t i = 0; i < 2 * r; ++i)
        pt.data.push_back(i % r == static_cast<size_t>(sx) ? 0.f : static_cast<float>(pads[i]));
    owned.push_back(std::move(pt));
    auto kin = frame_inputs(n);
    kin.resize(std::max<size_t>(kin.size(), 2), KInput{{}, DType::floating, nullptr, false});
    kin[1] = KInput{owned.back().shape, DType::integer, &owned.back(), true};
    if (kin.size() > 3) kin.resize(3);  // pads now cover every axis
    float value = 0.f;
    if (kin.size() > 2 && kin[2].present && kin[2].value) value = kin[2].value->data.at(0);
    BuiltKernel k = build_kernel(n, kin, kernel_context);
    const int out = n.outputs[0];
    if (k.out_shapes[0] != frame[out]) n.fail("per-frame pad shape differs from the streamed shape");
    std::vector<BufferRef> ins = {BufferRef::arena(at(x, d_in))};
    for (size_t i = 1; i < n.inputs.size() && i < 3; ++i) ins.push_back(ref(n.inputs[i], -1));
    ins[1] = BufferRef::fixed(owned.back().data.data());
    const size_t out_off = alloc(static_cast<size_t>(numel(frame[out])));
    slot[out] = out_off;
    delay[out] = d_out;
    steps.push_back(std::make_unique<PadTimeStep>(std::move(k.fn), out_off, static_cast<size_t>(numel(frame[out])),
                                                  value, d_in, push_pool(ins, in_pool),
                                                  push_pool({BufferRef::arena(out_off)}, out_pool)));
}

void StreamingModel::Impl::plan_slice_time(const Node& n, int sx) {
    const int x = n.inputs[0];
    if (graph->opset < 10) n.fail("slice attributes form is not supported");
    auto sym_of = [&](int v, const char* what) -> std::vector<Affine> {
        if (v < 0) return {};
        const Facts& f = facts[v];
        if (f.runtime) n.fail(std::string(what) + " must be known when the graph is prepared");
        if (f.symbolic) return f.sym;
        if (!f.value) n.fail(f.const_issue);
        std::vector<Affine> r;
        for (int64_t i : f.value->ints()) r.push_back({0, i});
        return r;
    };
    const auto starts = sym_of(n.input_or(1), "starts"), ends = sym_of(n.input_or(2), "ends");
    auto axes = sym_of(n.input_or(3), "axes"), slice_steps = sym_of(n.input_or(4), "steps");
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
        if (!slice_steps.empty() && (slice_steps[i].a || slice_steps[i].b != 1))
            n.fail("a step other than 1 along the streaming axis cannot be streamed");
        const Affine s = starts[i], e = ends[i];
        if (s.a != 0 || s.b < 0) n.fail("a start relative to the end of the streaming axis cannot be streamed");
        const bool end_open = e.a == 1 || (e.a == 0 && (e.b < 0 || e.b >= (int64_t{1} << 40)));
        if (!end_open) n.fail("a fixed end along the streaming axis cannot be streamed");
        start = s.b;
    }
    // Per frame: the same slice on the other axes only.
    auto kin = frame_inputs(n);
    std::vector<Tensor> parts(4);
    for (size_t j = 0; j < 4; ++j) {
        parts[j].type = DType::integer;
        parts[j].shape = {static_cast<int64_t>(keep.size())};
    }
    for (size_t i : keep) {
        parts[0].data.push_back(static_cast<float>(starts[i].b));
        parts[1].data.push_back(static_cast<float>(ends[i].a ? 1 : ends[i].b));
        parts[2].data.push_back(static_cast<float>(axes.empty() ? static_cast<int64_t>(i) : axes[i].b));
        parts[3].data.push_back(static_cast<float>(slice_steps.empty() ? 1 : slice_steps[i].b));
    }
    kin.resize(5, KInput{{}, DType::floating, nullptr, false});
    for (size_t j = 0; j < 4; ++j) {
        owned.push_back(parts[j]);
        kin[j + 1] = KInput{owned.back().shape, DType::integer, &owned.back(), true};
    }
    BuiltKernel k = build_kernel(n, kin, kernel_context);
    const int64_t d_in = delay[x];
    finish_kernel(n, k, {BufferRef::arena(at(x, d_in))}, d_in + start, keep.empty());
}

void StreamingModel::Impl::plan_recurrent_time(const Node& n) {
    const int x = n.inputs[0];
    for (size_t i = 1; i < n.outputs.size(); ++i)
        if (n.outputs[i] >= 0 && facts[n.outputs[i]].runtime) {
            // Final states summarise the whole sequence; only their absence is streamable.
            bool used = std::find(out_ids.begin(), out_ids.end(), n.outputs[i]) != out_ids.end();
            for (const auto& m : graph->nodes)
                for (int v : m.inputs) used = used || v == n.outputs[i];
            if (used) n.fail("the final state over the streaming axis cannot be streamed");
        }
    const bool lstm = n.kind == Op::lstm;
    auto kin = frame_inputs(n);
    kin.resize(lstm ? 7 : 6, KInput{{}, DType::floating, nullptr, false});
    const Shape xs = frame[x];
    const Tensor& r = *facts.at(n.input_or(2)).value;
    const int64_t hidden = r.shape.at(2), batch = xs.at(1);
    const Shape hs = {1, batch, hidden};
    kin[5] = KInput{hs, DType::floating, nullptr, true};
    if (lstm) kin[6] = KInput{hs, DType::floating, nullptr, true};
    BuiltKernel k = build_kernel(n, kin, kernel_context);
    const int64_t d_in = std::max<int64_t>(delay[x], 0);  // the recurrence must see padding frames too
    const size_t state_size = static_cast<size_t>(numel(hs));
    std::vector<size_t> state = {alloc(state_size)};
    if (lstm) state.push_back(alloc(state_size));
    std::vector<BufferRef> init = {ref(n.input_or(5), -1)};
    if (lstm) init.push_back(ref(n.input_or(6), -1));
    std::vector<BufferRef> ins;
    ins.push_back(BufferRef::arena(at(x, d_in)));
    for (int i = 1; i < 5; ++i) ins.push_back({});
    ins.push_back(BufferRef::arena(state[0]));
    if (lstm) ins.push_back(BufferRef::arena(state[1]));
    const int y = n.outputs[0];
    const size_t y_off = alloc(static_cast<size_t>(numel(k.out_shapes[0])));
    if (y >= 0) {
        if (k.out_shapes[0] != frame[y]) n.fail("per-frame recurrent output differs from the streamed shape");
        slot[y] = y_off;
        delay[y] = d_in;
    }
    std::vector<BufferRef> outs = {BufferRef::arena(y_off), BufferRef::arena(state[0])};
    if (lstm) outs.push_back(BufferRef::arena(state[1]));
    weight_bytes += k.weight_bytes;
    scratch_floats = std::max(scratch_floats, k.scratch_floats);
    steps.push_back(std::make_unique<RecurrentStep>(std::move(k.fn), y_off, static_cast<size_t>(numel(k.out_shapes[0])),
                                                    state, init, state_size, d_in, push_pool(ins, in_pool),
                                                    push_pool(outs, out_pool)));
}

void StreamingModel::Impl::plan() {
    const Graph& g = *graph;
    // Each node's kernel is built with its own weight storage; the model's stays what was chosen.
    const WeightPrecision precision = kernel_context.precision;
    const size_t nv = g.names.size();
    slot.assign(nv, SIZE_MAX);
    delay.assign(nv, -1);
    frame.assign(nv, {});
    for (size_t v = 0; v < nv; ++v)
        if (facts[v].runtime && facts[v].shape_issue.empty()) frame[v] = frame_shape(facts[v].shape);
    for (size_t i = 0; i < in_ids.size(); ++i) {
        const int v = in_ids[i];
        slot[v] = alloc(static_cast<size_t>(numel(in_frame[i])));
        delay[v] = in_axis[i] >= 0 ? 0 : -1;
        in_slot.push_back(slot[v]);
    }
    // Only what the declared outputs need is planned.
    std::vector<bool> needed(nv, false), node_needed(g.nodes.size(), false);
    for (int v : out_ids) needed[v] = true;
    for (size_t i = g.nodes.size(); i-- > 0;) {
        const Node& n = g.nodes[i];
        for (int v : n.outputs)
            if (v >= 0 && needed[v]) node_needed[i] = true;
        if (node_needed[i])
            for (int v : n.inputs)
                if (v >= 0) needed[v] = true;
    }
    for (size_t ni = 0; ni < g.nodes.size(); ++ni) {
        const Node& n = g.nodes[ni];
        bool runtime_out = false;
        for (int v : n.outputs) runtime_out = runtime_out || (v >= 0 && facts[v].runtime);
        if (!node_needed[ni] || !runtime_out) continue;
        kernel_context.precision = node_precision[ni];
        plan_node(n, needed);
        step_labels.resize(steps.size(), n.name.empty() ? n.op : n.op + " " + n.name);
    }
    for (int v : out_ids) {
        const Facts& f = facts[v];
        if (f.runtime) {
            if (slot[v] == SIZE_MAX) throw ModelError("", "", "output '" + g.names[v] + "' was not planned");
            const int64_t d = std::max<int64_t>(delay[v], 0);
            out_slot.push_back(f.axis >= 0 ? at(v, d) : slot[v]);
            out_frame.push_back(frame[v]);
            out_axis.push_back(f.axis);
            out_delay.push_back(f.axis >= 0 ? d : 0);
        } else {
            if (!f.value)
                throw ModelError("", "", "output '" + g.names[v] + "' depends on the stream length without streaming");
            out_slot.push_back(SIZE_MAX);
            out_frame.push_back(f.value->shape);
            out_axis.push_back(f.invariant ? f.axis : -1);
            out_delay.push_back(0);
        }
        out_affine.push_back(f.shape);
    }
    step_labels.resize(steps.size(), "delay line");
    kernel_context.precision = precision;
}

void StreamingModel::Impl::plan_node(const Node& n, const std::vector<bool>& needed) {
    const Graph& g = *graph;
    std::vector<int> axes;
    bool any_stream = false;
    for (int v : n.inputs) {
        if (v >= 0 && facts[v].runtime && !facts[v].shape_issue.empty())
            n.fail("input '" + g.names[v] + "' cannot be streamed: " + facts[v].shape_issue);
        const int a = (v >= 0 && facts[v].runtime) ? facts[v].axis : -1;
        axes.push_back(a);
        any_stream = any_stream || a >= 0;
    }
    for (int v : n.outputs) {
        if (v < 0 || !needed[v] || !facts[v].runtime) continue;
        if (!facts[v].shape_issue.empty())
            n.fail("output '" + g.names[v] + "' cannot be streamed: " + facts[v].shape_issue);
        if (any_stream && facts[v].axis < 0) n.fail("it reduces over the streaming axis, which cannot be streamed");
    }
    const int sx = axes.empty() ? -1 : axes[0];
    // What the operator does along the streaming axis decides how it is planned.
    const StreamRule rule = op_row(n.kind).stream;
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
            const auto pads = n.attr_ints("pads"), strides = n.attr_ints("strides");
            trivial = w->shape[sx] == 1 && (pads.empty() || (pads[si] == 0 && pads[si + sp] == 0)) &&
                      (strides.empty() || strides[si] == 1) && n.attr_string("auto_pad", "NOTSET") == "NOTSET";
            if (n.kind == Op::conv_transpose && !trivial)
                n.fail("a transposed convolution with extent along the streaming axis cannot be streamed");
        }
        if (trivial)
            plan_framewise(n, axes);
        else
            plan_conv_time(n, sx);
        return;
    }
    if (rule == StreamRule::channels && sx == 1)
        n.fail("normalising channels along the streaming axis cannot be streamed");
    if (rule == StreamRule::mat_mul) {
        if (sx >= 0 && sx == rank(0) - 1) n.fail("contracting the streaming axis cannot be streamed");
        if (axes.size() > 1 && axes[1] >= 0 && (rank(1) == 1 || axes[1] == rank(1) - 2))
            n.fail("contracting the streaming axis cannot be streamed");
    }
    if (rule == StreamRule::gemm) {
        if (sx >= 0 && sx == (n.attr_int("transA", 0) ? 0 : 1))
            n.fail("contracting the streaming axis cannot be streamed");
        if (axes.size() > 1 && axes[1] >= 0) n.fail("a streamed right operand cannot be streamed");
    }
    if (rule == StreamRule::einsum) {
        std::string eq = n.attr_string("equation", "");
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
        const auto red = reduced_axes(n, frame_inputs(n), g.opset, noop);
        if (red[sx]) n.fail("it reduces over the streaming axis, which cannot be streamed");
    }
    if (rule == StreamRule::softmax && sx >= 0) {
        if (g.opset < 13) {
            if (sx >= norm_axis(n, n.attr_int("axis", 1), rank(0)))
                n.fail("softmax over the streaming axis cannot be streamed");
        } else if (sx == norm_axis(n, n.attr_int("axis", -1), rank(0))) {
            n.fail("softmax over the streaming axis cannot be streamed");
        }
    }
    if (rule == StreamRule::join_split && sx >= 0) {
        int sx_any = sx;
        for (int a : axes) sx_any = std::max(sx_any, a);
        if (norm_axis(n, n.attr_int("axis", 0), rank(0)) == sx_any)
            n.fail("joining or splitting along the streaming axis cannot be streamed");
    }
    if (rule == StreamRule::gather && sx >= 0 && sx == norm_axis(n, n.attr_int("axis", 0), rank(0)))
        n.fail("gathering along the streaming axis cannot be streamed");
    if (rule == StreamRule::reshape && sx >= 0) {
        const int out = n.outputs[0];
        if (prefix(frame[n.inputs[0]], sx) != prefix(frame[out], facts[out].axis))
            n.fail("reshaping moves data across the streaming axis, which cannot be streamed");
    }
    if (rule == StreamRule::slice && sx >= 0) {
        bool on_stream = false;
        const int av = n.input_or(3);
        if (av < 0)
            on_stream = sx < static_cast<int>(facts[n.inputs.at(1)].value ? facts[n.inputs[1]].value->data.size()
                                                                          : facts[n.inputs[1]].sym.size());
        else if (facts[av].value)
            for (int64_t a : facts[av].value->ints()) on_stream = on_stream || norm_axis(n, a, rank(0)) == sx;
        else
            n.fail("axes must be known when the graph is prepared");
        if (on_stream)
            plan_slice_time(n, sx);
        else
            plan_framewise(n, axes);
        return;
    }
    if (rule == StreamRule::pad && sx >= 0) {
        const int r = rank(0);
        const Facts& pf = facts[n.inputs.at(1)];
        if (!pf.value) n.fail("pads must not depend on the stream length");
        const auto raw = pf.value->ints();
        std::vector<int64_t> pads(2 * r, 0);
        const int av = n.input_or(3);
        if (av >= 0) {
            if (!facts[av].value) n.fail("axes must be known when the graph is prepared");
            const auto ax = facts[av].value->ints();
            for (size_t i = 0; i < ax.size(); ++i) {
                const int64_t a = norm_axis(n, ax[i], r);
                pads[a] = raw.at(i);
                pads[a + r] = raw.at(i + ax.size());
            }
        } else {
            if (static_cast<int>(raw.size()) != 2 * r) n.fail("pads length does not match the input rank");
            pads = raw;
        }
        if (pads[sx] != 0 || pads[sx + r] != 0) {
            if (av >= 0) n.fail("padding the streaming axis through explicit axes is not supported");
            plan_pad_time(n, sx, pads);
        } else {
            plan_framewise(n, axes);
        }
        return;
    }
    if (rule == StreamRule::recurrent) {
        for (size_t i = 1; i < axes.size(); ++i)
            if (axes[i] >= 0) n.fail("weights or initial state along the streaming axis cannot be streamed");
        if (sx == 2) n.fail("features along the streaming axis cannot be streamed");
        if (sx == 0) {
            plan_recurrent_time(n);
            return;
        }
    }
    plan_framewise(n, axes);
}

}  // namespace korvel::onnx
