// Shape and data-movement operators.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <numeric>

#include "onnx/Kernel.h"
#include "onnx/OpTable.h"

namespace korvel::onnx {

void strided_gather(const Shape& out, const std::vector<int64_t>& in_st, int64_t base, const float* in, float* o) {
    const int64_t total = numel(out);
    if (total == 0) return;
    if (out.empty()) {
        o[0] = in[base];
        return;
    }
    const size_t r = out.size();
    const int64_t inner = out[r - 1], is = in_st[r - 1];
    std::array<int64_t, max_rank> idx{};
    int64_t off = base;
    for (int64_t pos = 0; pos < total; pos += inner) {
        if (is == 1)
            std::memcpy(o + pos, in + off, sizeof(float) * inner);
        else
            for (int64_t i = 0; i < inner; ++i) o[pos + i] = in[off + i * is];
        for (int a = static_cast<int>(r) - 2; a >= 0; --a) {
            if (++idx[a] < out[a]) {
                off += in_st[a];
                break;
            }
            off -= in_st[a] * (out[a] - 1);
            idx[a] = 0;
        }
    }
}

namespace {

void make_view(const std::vector<KInput>& ins, Shape out, BuiltKernel& k) {
    k.out_shapes = {std::move(out)};
    k.out_types = {ins[0].type};
    k.view = true;
    const int64_t count = numel(ins[0].shape);
    k.fn = [count](const float* const* in, float* const* o, float*) {
        if (o[0] != in[0]) std::memcpy(o[0], in[0], sizeof(float) * count);
    };
}

void make_const_out(Tensor t, BuiltKernel& k) {
    k.out_shapes = {t.shape};
    k.out_types = {t.type};
    k.fn = [data = std::move(t.data)](const float* const*, float* const* o, float*) {
        std::copy(data.begin(), data.end(), o[0]);
    };
}

std::vector<int64_t> axes_from(const Node& n, const std::vector<KInput>& ins, size_t input_index, int64_t opset,
                               int64_t attr_until) {
    if (opset < attr_until) return n.attr_ints("axes");
    if (ins.size() > input_index && ins[input_index].present) return need_const(n, ins, input_index, "axes").ints();
    return {};
}

}  // namespace

void build_reshape(const Node& n, const std::vector<KInput>& ins, const KernelContext&, BuiltKernel& k) {
    const auto target = need_const(n, ins, 1, "shape").ints();
    const Shape& in = ins[0].shape;
    const bool allow_zero = n.attr_int("allowzero", 0) != 0;
    Shape out(target.size());
    int infer = -1;
    int64_t known = 1;
    for (size_t i = 0; i < target.size(); ++i) {
        int64_t d = target[i];
        if (d == 0 && !allow_zero) {
            if (i >= in.size()) n.fail("shape copies a missing input axis");
            d = in[i];
        }
        if (d == -1) {
            if (infer >= 0) n.fail("shape has more than one -1");
            infer = static_cast<int>(i);
            continue;
        }
        if (d < 0) n.fail("shape has a negative size");
        if (d > max_elements) n.fail("shape is too large");
        out[i] = d;
        known = std::min(known * d, max_elements + 1);
    }
    const int64_t total = numel(in);
    if (infer >= 0) {
        if (known == 0 || total % known)
            n.fail("cannot reshape " + shape_text(in) + " to " + shape_text(Shape(target.begin(), target.end())));
        out[infer] = total / known;
    }
    if (numel(out) != total) n.fail("cannot reshape " + shape_text(in) + " to " + shape_text(out));
    make_view(ins, out, k);
}

void build_squeeze(const Node& n, const std::vector<KInput>& ins, const KernelContext& ctx, BuiltKernel& k) {
    const int64_t opset = ctx.opset;
    const Shape& in = ins[0].shape;
    auto axes = axes_from(n, ins, 1, opset, 13);
    std::vector<bool> drop(in.size(), false);
    if (axes.empty()) {
        for (size_t i = 0; i < in.size(); ++i) drop[i] = in[i] == 1;
    } else {
        for (int64_t a : axes) {
            const int64_t ax = norm_axis(n, a, in.size());
            if (in[ax] != 1) n.fail("cannot squeeze axis " + std::to_string(ax) + " of " + shape_text(in));
            drop[ax] = true;
        }
    }
    Shape out;
    for (size_t i = 0; i < in.size(); ++i)
        if (!drop[i]) out.push_back(in[i]);
    make_view(ins, out, k);
}

void build_unsqueeze(const Node& n, const std::vector<KInput>& ins, const KernelContext& ctx, BuiltKernel& k) {
    const int64_t opset = ctx.opset;
    const Shape& in = ins[0].shape;
    auto axes = axes_from(n, ins, 1, opset, 13);
    const size_t rank = in.size() + axes.size();
    std::vector<bool> added(rank, false);
    for (int64_t a : axes) {
        const int64_t ax = norm_axis(n, a, rank);
        if (added[ax]) n.fail("repeats an axis");
        added[ax] = true;
    }
    Shape out;
    size_t j = 0;
    for (size_t i = 0; i < rank; ++i) out.push_back(added[i] ? 1 : in[j++]);
    make_view(ins, out, k);
}

void build_flatten(const Node& n, const std::vector<KInput>& ins, const KernelContext&, BuiltKernel& k) {
    const Shape& in = ins[0].shape;
    int64_t axis = n.attr_int("axis", 1);
    if (axis < 0) axis += static_cast<int64_t>(in.size());
    if (axis < 0 || axis > static_cast<int64_t>(in.size())) n.fail("axis out of range");
    int64_t a = 1, b = 1;
    for (int64_t i = 0; i < static_cast<int64_t>(in.size()); ++i) (i < axis ? a : b) *= in[i];
    make_view(ins, {a, b}, k);
}

void build_transpose(const Node& n, const std::vector<KInput>& ins, const KernelContext&, BuiltKernel& k) {
    const Shape& in = ins[0].shape;
    auto perm = n.attr_ints("perm");
    if (perm.empty())
        for (int64_t i = static_cast<int64_t>(in.size()) - 1; i >= 0; --i) perm.push_back(i);
    if (perm.size() != in.size()) n.fail("perm does not match the input rank");
    const auto in_st = strides_of(in);
    Shape out(in.size());
    std::vector<int64_t> st(in.size());
    std::vector<bool> seen(in.size(), false);
    for (size_t i = 0; i < perm.size(); ++i) {
        const int64_t p = norm_axis(n, perm[i], in.size());
        if (seen[p]) n.fail("perm repeats an axis");
        seen[p] = true;
        out[i] = in[p];
        st[i] = in_st[p];
    }
    k.out_shapes = {out};
    k.out_types = {ins[0].type};
    k.fn = [out, st](const float* const* i, float* const* o, float*) { strided_gather(out, st, 0, i[0], o[0]); };
}

void build_concat(const Node& n, const std::vector<KInput>& ins, const KernelContext&, BuiltKernel& k) {
    std::vector<Shape> shapes;
    for (const auto& in : ins) shapes.push_back(in.shape);
    if (shapes.empty()) n.fail("has no inputs");
    const int64_t axis = norm_axis(n, n.attr_int("axis", 0), shapes[0].size());
    Shape out = shapes[0];
    out[axis] = 0;
    for (const auto& s : shapes) {
        if (s.size() != out.size()) n.fail("inputs differ in rank");
        for (size_t i = 0; i < s.size(); ++i)
            if (static_cast<int64_t>(i) != axis && s[i] != out[i])
                n.fail("inputs " + shape_text(shapes[0]) + " and " + shape_text(s) + " differ outside the concat axis");
        out[axis] += s[axis];
    }
    int64_t outer = 1, inner = 1;
    for (int64_t i = 0; i < axis; ++i) outer *= out[i];
    for (size_t i = axis + 1; i < out.size(); ++i) inner *= out[i];
    std::vector<int64_t> chunk;
    for (const auto& s : shapes) chunk.push_back(s[axis] * inner);
    const int64_t row = out[axis] * inner;
    k.out_shapes = {out};
    k.out_types = {ins[0].type};
    k.fn = [outer, chunk, row](const float* const* in, float* const* o, float*) {
        int64_t off = 0;
        for (size_t j = 0; j < chunk.size(); ++j) {
            for (int64_t b = 0; b < outer; ++b)
                std::memcpy(o[0] + b * row + off, in[j] + b * chunk[j], sizeof(float) * chunk[j]);
            off += chunk[j];
        }
    };
}

void build_split(const Node& n, const std::vector<KInput>& ins, const KernelContext& ctx, BuiltKernel& k) {
    const int64_t opset = ctx.opset;
    const Shape& in = ins[0].shape;
    const int64_t axis = norm_axis(n, n.attr_int("axis", 0), in.size());
    const size_t parts = n.outputs.size();
    std::vector<int64_t> sizes;
    if (opset >= 13 && ins.size() > 1 && ins[1].present)
        sizes = need_const(n, ins, 1, "split").ints();
    else if (opset < 13)
        sizes = n.attr_ints("split");
    if (sizes.empty()) {
        const int64_t each = (in[axis] + static_cast<int64_t>(parts) - 1) / static_cast<int64_t>(parts);
        for (size_t i = 0; i < parts; ++i) sizes.push_back(std::min(each, in[axis] - each * static_cast<int64_t>(i)));
    }
    if (sizes.size() != parts || std::accumulate(sizes.begin(), sizes.end(), int64_t{0}) != in[axis])
        n.fail("split sizes do not add up to the axis length");
    int64_t outer = 1, inner = 1;
    for (int64_t i = 0; i < axis; ++i) outer *= in[i];
    for (size_t i = axis + 1; i < in.size(); ++i) inner *= in[i];
    std::vector<int64_t> chunk;
    for (int64_t s : sizes) {
        Shape o = in;
        o[axis] = s;
        k.out_shapes.push_back(o);
        k.out_types.push_back(ins[0].type);
        chunk.push_back(s * inner);
    }
    const int64_t row = in[axis] * inner;
    k.fn = [outer, chunk, row](const float* const* i, float* const* o, float*) {
        int64_t off = 0;
        for (size_t j = 0; j < chunk.size(); ++j) {
            if (o[j])
                for (int64_t b = 0; b < outer; ++b)
                    std::memcpy(o[j] + b * chunk[j], i[0] + b * row + off, sizeof(float) * chunk[j]);
            off += chunk[j];
        }
    };
}

void build_slice(const Node& n, const std::vector<KInput>& ins, const KernelContext& ctx, BuiltKernel& k) {
    const int64_t opset = ctx.opset;
    const Shape& in = ins[0].shape;
    std::vector<int64_t> starts, ends, axes, steps;
    if (opset < 10) {
        starts = n.attr_ints("starts");
        ends = n.attr_ints("ends");
        axes = n.attr_ints("axes");
    } else {
        starts = need_const(n, ins, 1, "starts").ints();
        ends = need_const(n, ins, 2, "ends").ints();
        if (ins.size() > 3 && ins[3].present) axes = need_const(n, ins, 3, "axes").ints();
        if (ins.size() > 4 && ins[4].present) steps = need_const(n, ins, 4, "steps").ints();
    }
    if (axes.empty())
        for (size_t i = 0; i < starts.size(); ++i) axes.push_back(static_cast<int64_t>(i));
    if (steps.empty()) steps.assign(starts.size(), 1);
    if (ends.size() != starts.size() || axes.size() != starts.size() || steps.size() != starts.size())
        n.fail("starts, ends, axes and steps differ in length");
    Shape out = in;
    const auto in_st = strides_of(in);
    std::vector<int64_t> st = in_st;
    int64_t base = 0;
    for (size_t i = 0; i < starts.size(); ++i) {
        const int64_t ax = norm_axis(n, axes[i], in.size());
        const int64_t dim = in[ax], step = steps[i];
        if (step == 0) n.fail("step is zero");
        int64_t s = starts[i], e = ends[i];
        if (s < 0) s += dim;
        if (e < 0 && e > std::numeric_limits<int64_t>::min()) e += dim;
        int64_t count;
        if (step > 0) {
            s = std::clamp<int64_t>(s, 0, dim);
            e = std::clamp<int64_t>(e, 0, dim);
            count = e > s ? (e - s + step - 1) / step : 0;
        } else {
            s = std::clamp<int64_t>(s, 0, dim - 1);
            e = std::clamp<int64_t>(e, -1, dim - 1);
            count = s > e ? (s - e + (-step) - 1) / (-step) : 0;
        }
        out[ax] = count;
        st[ax] = in_st[ax] * step;
        base += s * in_st[ax];
    }
    k.out_shapes = {out};
    k.out_types = {ins[0].type};
    k.fn = [out, st, base](const float* const* i, float* const* o, float*) {
        strided_gather(out, st, base, i[0], o[0]);
    };
}

void build_pad(const Node& n, const std::vector<KInput>& ins, const KernelContext& ctx, BuiltKernel& k) {
    const int64_t opset = ctx.opset;
    const Shape& in = ins[0].shape;
    const size_t r = in.size();
    std::vector<int64_t> pads;
    float value = 0.f;
    if (opset < 11) {
        pads = n.attr_ints("pads");
        value = n.attr_float("value", 0.f);
    } else {
        pads = need_const(n, ins, 1, "pads").ints();
        if (ins.size() > 2 && ins[2].present) value = need_const(n, ins, 2, "constant_value").data.at(0);
    }
    std::vector<int64_t> axes;
    if (ins.size() > 3 && ins[3].present) axes = need_const(n, ins, 3, "axes").ints();
    std::vector<int64_t> pb(r, 0), pe(r, 0);
    if (axes.empty()) {
        if (pads.size() != 2 * r) n.fail("pads length does not match the input rank");
        for (size_t i = 0; i < r; ++i) pb[i] = pads[i], pe[i] = pads[i + r];
    } else {
        if (pads.size() != 2 * axes.size()) n.fail("pads length does not match the axes");
        for (size_t i = 0; i < axes.size(); ++i) {
            const int64_t a = norm_axis(n, axes[i], r);
            pb[a] = pads[i], pe[a] = pads[i + axes.size()];
        }
    }
    const std::string mode = n.attr_string("mode", "constant");
    const int m = mode == "constant" ? 0 : mode == "reflect" ? 1 : mode == "edge" ? 2 : -1;
    if (m < 0) n.fail("pad mode '" + mode + "' is not supported");
    Shape out(r);
    for (size_t i = 0; i < r; ++i) {
        out[i] = in[i] + pb[i] + pe[i];
        if (out[i] < 0) n.fail("pads remove more than the axis holds");
        if (m != 0 && in[i] == 0 && out[i] > 0) n.fail("cannot pad an empty axis in this mode");
    }
    const auto in_st = strides_of(in);
    k.out_shapes = {out};
    k.out_types = {ins[0].type};
    if (m == 0 && r > 0) {
        // Constant padding: fill, then copy each input row that lands inside the output.
        const auto out_st = strides_of(out);
        const int64_t last = static_cast<int64_t>(r) - 1;
        const int64_t src_start = std::max<int64_t>(0, -pb[last]), dst_start = std::max<int64_t>(0, pb[last]);
        const int64_t len = std::max<int64_t>(0, std::min(in[last] - src_start, out[last] - dst_start));
        const int64_t rows = numel(in) / std::max<int64_t>(in[last], 1);
        const int64_t total = numel(out);
        k.fn = [=](const float* const* ip, float* const* op, float*) {
            std::fill(op[0], op[0] + total, value);
            if (len == 0 || in[last] == 0) return;
            std::array<int64_t, max_rank> idx{};
            for (int64_t row = 0; row < rows; ++row) {
                int64_t dst = 0;
                bool inside = true;
                for (int64_t a = 0; a < last; ++a) {
                    const int64_t o = idx[a] + pb[a];
                    if (o < 0 || o >= out[a]) {
                        inside = false;
                        break;
                    }
                    dst += o * out_st[a];
                }
                if (inside)
                    std::memcpy(op[0] + dst + dst_start, ip[0] + row * in[last] + src_start, sizeof(float) * len);
                for (int64_t a = last - 1; a >= 0; --a) {
                    if (++idx[a] < in[a]) break;
                    idx[a] = 0;
                }
            }
        };
        return;
    }
    k.fn = [out, in, in_st, pb, value, m, r](const float* const* ip, float* const* op, float*) {
        const int64_t total = numel(out);
        if (r == 0) {
            if (total) op[0][0] = ip[0][0];
            return;
        }
        std::array<int64_t, max_rank> idx{};
        for (int64_t pos = 0; pos < total; ++pos) {
            int64_t off = 0;
            bool inside = true;
            for (size_t a = 0; a < r; ++a) {
                int64_t s = idx[a] - pb[a];
                if (s < 0 || s >= in[a]) {
                    if (m == 0) {
                        inside = false;
                        break;
                    }
                    if (m == 2)
                        s = std::clamp<int64_t>(s, 0, in[a] - 1);
                    else {
                        const int64_t period = 2 * (in[a] - 1);
                        if (period == 0)
                            s = 0;
                        else {
                            s = ((s % period) + period) % period;
                            if (s >= in[a]) s = period - s;
                        }
                    }
                }
                off += s * in_st[a];
            }
            op[0][pos] = inside ? ip[0][off] : value;
            for (int a = static_cast<int>(r) - 1; a >= 0; --a) {
                if (++idx[a] < out[a]) break;
                idx[a] = 0;
            }
        }
    };
}

void build_expand(const Node& n, const std::vector<KInput>& ins, const KernelContext&, BuiltKernel& k) {
    const Shape& in = ins[0].shape;
    const auto target = need_const(n, ins, 1, "shape").ints();
    const size_t r = std::max(in.size(), target.size());
    Shape out(r, 1);
    for (size_t i = 0; i < r; ++i) {
        const int64_t a = i + in.size() >= r ? in[i + in.size() - r] : 1;
        const int64_t b = i + target.size() >= r ? target[i + target.size() - r] : 1;
        if (a != b && a != 1 && b != 1)
            n.fail("cannot expand " + shape_text(in) + " to " + shape_text(Shape(target.begin(), target.end())));
        out[i] = a == 1 ? b : a;
    }
    checked_numel(n, out);
    std::vector<int64_t> st(r, 0);
    const auto in_st = strides_of(in);
    for (size_t i = 0; i < in.size(); ++i) st[r - in.size() + i] = in[i] == 1 ? 0 : in_st[i];
    k.out_shapes = {out};
    k.out_types = {ins[0].type};
    k.fn = [out, st](const float* const* i, float* const* o, float*) { strided_gather(out, st, 0, i[0], o[0]); };
}

void build_tile(const Node& n, const std::vector<KInput>& ins, const KernelContext&, BuiltKernel& k) {
    const Shape& in = ins[0].shape;
    const auto reps = need_const(n, ins, 1, "repeats").ints();
    if (reps.size() != in.size()) n.fail("repeats do not match the input rank");
    // Tiling is a gather over a shape [r0, d0, r1, d1, ...] with zero strides on the repeat axes.
    Shape view;
    std::vector<int64_t> st;
    Shape out;
    const auto in_st = strides_of(in);
    for (size_t i = 0; i < in.size(); ++i) {
        if (reps[i] < 0) n.fail("repeats are negative");
        view.push_back(reps[i]);
        st.push_back(0);
        view.push_back(in[i]);
        st.push_back(in_st[i]);
        if (reps[i] > max_elements) n.fail("repeats are too large");
        out.push_back(in[i] * reps[i]);
    }
    checked_numel(n, out);
    k.out_shapes = {out};
    k.out_types = {ins[0].type};
    k.fn = [view, st](const float* const* i, float* const* o, float*) { strided_gather(view, st, 0, i[0], o[0]); };
}

void build_gather(const Node& n, const std::vector<KInput>& ins, const KernelContext&, BuiltKernel& k) {
    const Shape& data = ins[0].shape;
    const Shape& idx = ins.at(1).shape;
    const int64_t axis = norm_axis(n, n.attr_int("axis", 0), data.size());
    Shape out(data.begin(), data.begin() + axis);
    out.insert(out.end(), idx.begin(), idx.end());
    out.insert(out.end(), data.begin() + axis + 1, data.end());
    int64_t outer = 1, inner = 1;
    for (int64_t i = 0; i < axis; ++i) outer *= data[i];
    for (size_t i = axis + 1; i < data.size(); ++i) inner *= data[i];
    const int64_t dim = data[axis], count = numel(idx);
    if (ins[1].value)
        for (int64_t v : ins[1].value->ints())
            if (v < -dim || v >= dim) n.fail("index " + std::to_string(v) + " is out of range");
    k.out_shapes = {out};
    k.out_types = {ins[0].type};
    k.fn = [outer, inner, dim, count](const float* const* i, float* const* o, float*) {
        for (int64_t b = 0; b < outer; ++b)
            for (int64_t j = 0; j < count; ++j) {
                // Runtime indices cannot leave the tensor (nor overflow the conversion).
                const float fi = std::clamp(i[1][j], -static_cast<float>(dim), static_cast<float>(dim - 1));
                int64_t s = fi == fi ? static_cast<int64_t>(fi) : 0;
                if (s < 0) s += dim;
                s = std::clamp<int64_t>(s, 0, dim - 1);
                std::memcpy(o[0] + (b * count + j) * inner, i[0] + (b * dim + s) * inner, sizeof(float) * inner);
            }
    };
}

void build_shape(const Node& n, const std::vector<KInput>& ins, const KernelContext&, BuiltKernel& k) {
    const Shape& in = ins.at(0).shape;
    const int64_t r = static_cast<int64_t>(in.size());
    int64_t start = n.attr_int("start", 0), end = n.attr_int("end", r);
    if (start < 0) start += r;
    if (end < 0) end += r;
    start = std::clamp<int64_t>(start, 0, r);
    end = std::clamp<int64_t>(end, start, r);
    Tensor t;
    t.type = DType::integer;
    t.shape = {end - start};
    for (int64_t i = start; i < end; ++i) t.data.push_back(static_cast<float>(in[i]));
    make_const_out(std::move(t), k);
}

void build_constant(const Node& n, const std::vector<KInput>&, const KernelContext&, BuiltKernel& k) {
    Tensor t;
    if (const auto* a = n.attr("value"))
        t = tensor_from_proto(a->t(), n.name);
    else if (const auto* a = n.attr("value_float"))
        t = Tensor{DType::floating, {}, {a->f()}};
    else if (const auto* a = n.attr("value_int"))
        t = Tensor{DType::integer, {}, {static_cast<float>(a->i())}};
    else if (const auto* a = n.attr("value_floats")) {
        t.shape = {a->floats_size()};
        t.data.assign(a->floats().begin(), a->floats().end());
    } else if (const auto* a = n.attr("value_ints")) {
        t.type = DType::integer;
        t.shape = {a->ints_size()};
        for (int64_t v : a->ints()) t.data.push_back(static_cast<float>(v));
    } else {
        n.fail("constant kind is not supported");
    }
    make_const_out(std::move(t), k);
}

void build_constant_of_shape(const Node& n, const std::vector<KInput>& ins, const KernelContext&, BuiltKernel& k) {
    const auto dims = need_const(n, ins, 0, "shape").ints();
    Tensor t;
    t.shape.assign(dims.begin(), dims.end());
    float v = 0.f;
    if (const auto* a = n.attr("value")) {
        Tensor val = tensor_from_proto(a->t(), n.name);
        t.type = val.type;
        v = val.data.at(0);
    }
    checked_numel(n, t.shape);
    t.data.assign(static_cast<size_t>(t.size()), v);
    make_const_out(std::move(t), k);
}

void build_range(const Node& n, const std::vector<KInput>& ins, const KernelContext&, BuiltKernel& k) {
    const Tensor& s = need_const(n, ins, 0, "start");
    const float start = s.data.at(0), limit = need_const(n, ins, 1, "limit").data.at(0),
                delta = need_const(n, ins, 2, "delta").data.at(0);
    if (delta == 0.f) n.fail("delta is zero");
    const double steps = std::ceil((static_cast<double>(limit) - start) / delta);
    if (!(steps <= static_cast<double>(max_elements))) n.fail("range is too long");
    const int64_t count = steps > 0 ? static_cast<int64_t>(steps) : 0;
    Tensor t;
    t.type = s.type;
    t.shape = {count};
    for (int64_t i = 0; i < count; ++i) t.data.push_back(start + static_cast<float>(i) * delta);
    make_const_out(std::move(t), k);
}

void build_size(const Node&, const std::vector<KInput>& ins, const KernelContext&, BuiltKernel& k) {
    make_const_out(Tensor{DType::integer, {}, {static_cast<float>(numel(ins.at(0).shape))}}, k);
}

}  // namespace korvel::onnx
