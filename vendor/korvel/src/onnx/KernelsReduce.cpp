// Reductions and softmax.
#include <algorithm>
#include <array>
#include <cmath>

#include "onnx/Kernel.h"
#include "onnx/OpTable.h"

namespace korvel::onnx {

// Axes a reduction node reduces over (all axes when none are given).
std::vector<bool> reduced_axes(const Node& n, const std::vector<KInput>& ins, int64_t opset, bool& noop) {
    const size_t r = ins.at(0).shape.size();
    std::vector<int64_t> axes;
    const bool axes_input = n.kind == Op::reduce_sum ? opset >= 13 : opset >= 18;
    if (axes_input) {
        if (ins.size() > 1 && ins[1].present) axes = need_const(n, ins, 1, "axes").ints();
    } else {
        axes = n.attr_ints("axes");
    }
    noop = axes.empty() && n.attr_int("noop_with_empty_axes", 0) != 0;
    std::vector<bool> red(r, axes.empty() && !noop);
    for (int64_t a : axes) red[norm_axis(n, a, r)] = true;
    return red;
}

namespace {

enum class Red { sum, mean, max, min, prod, l2, sum_square, log_sum_exp };

void build_reduce_op(const Node& n, const std::vector<KInput>& ins, int64_t opset, Red kind, BuiltKernel& k) {
    const Shape& x = ins.at(0).shape;
    bool noop = false;
    const auto red = reduced_axes(n, ins, opset, noop);
    const bool keep = n.attr_int("keepdims", 1) != 0;
    Shape out, out_full;
    for (size_t i = 0; i < x.size(); ++i) {
        out_full.push_back(red[i] ? 1 : x[i]);
        if (!red[i] || keep) out.push_back(red[i] ? 1 : x[i]);
    }
    k.out_shapes = {out};
    k.out_types = {ins[0].type};
    // Gather strides: output position -> input base; reduced positions enumerated separately.
    const auto in_st = strides_of(x);
    Shape kept_shape, red_shape;
    std::vector<int64_t> kept_st, red_st;
    for (size_t i = 0; i < x.size(); ++i) {
        if (red[i])
            red_shape.push_back(x[i]), red_st.push_back(in_st[i]);
        else
            kept_shape.push_back(x[i]), kept_st.push_back(in_st[i]);
    }
    const int64_t out_count = numel(kept_shape), red_count = numel(red_shape);
    k.fn = [=](const float* const* in, float* const* o, float*) {
        std::array<int64_t, max_rank> ki{}, ri{};
        int64_t base = 0;
        for (int64_t p = 0; p < out_count; ++p) {
            float acc = kind == Red::max ? -INFINITY : kind == Red::min ? INFINITY : kind == Red::prod ? 1.f : 0.f;
            float mx = -INFINITY;
            if (kind == Red::log_sum_exp) {
                int64_t off = base;
                ri.fill(0);
                for (int64_t q = 0; q < red_count; ++q) {
                    mx = std::max(mx, in[0][off]);
                    for (size_t a = red_shape.size(); a-- > 0;) {
                        off += red_st[a];
                        if (++ri[a] < red_shape[a]) break;
                        off -= red_st[a] * red_shape[a];
                        ri[a] = 0;
                    }
                }
            }
            int64_t off = base;
            ri.fill(0);
            for (int64_t q = 0; q < red_count; ++q) {
                const float v = in[0][off];
                switch (kind) {
                    case Red::sum:
                    case Red::mean:
                        acc += v;
                        break;
                    case Red::max:
                        acc = std::max(acc, v);
                        break;
                    case Red::min:
                        acc = std::min(acc, v);
                        break;
                    case Red::prod:
                        acc *= v;
                        break;
                    case Red::l2:
                    case Red::sum_square:
                        acc += v * v;
                        break;
                    case Red::log_sum_exp:
                        acc += std::exp(v - mx);
                        break;
                }
                for (size_t a = red_shape.size(); a-- > 0;) {
                    off += red_st[a];
                    if (++ri[a] < red_shape[a]) break;
                    off -= red_st[a] * red_shape[a];
                    ri[a] = 0;
                }
            }
            if (kind == Red::mean) acc /= static_cast<float>(red_count);
            if (kind == Red::l2) acc = std::sqrt(acc);
            if (kind == Red::log_sum_exp) acc = mx + std::log(acc);
            o[0][p] = acc;
            for (size_t a = kept_shape.size(); a-- > 0;) {
                base += kept_st[a];
                if (++ki[a] < kept_shape[a]) break;
                base -= kept_st[a] * kept_shape[a];
                ki[a] = 0;
            }
        }
    };
}

}  // namespace

void build_softmax(const Node& n, const std::vector<KInput>& ins, const KernelContext& ctx, BuiltKernel& k) {
    const int64_t opset = ctx.opset;
    const bool log_softmax = n.kind == Op::log_softmax;
    const Shape& x = ins.at(0).shape;
    k.out_shapes = {x};
    k.out_types = {DType::floating};
    int64_t outer = 1, len = 1, inner = 1;
    if (opset < 13) {
        const int64_t axis = norm_axis(n, n.attr_int("axis", 1), x.size());
        for (size_t i = 0; i < x.size(); ++i) (static_cast<int64_t>(i) < axis ? outer : len) *= x[i];
    } else {
        const int64_t axis = norm_axis(n, n.attr_int("axis", -1), x.size());
        for (size_t i = 0; i < x.size(); ++i) {
            const int64_t a = static_cast<int64_t>(i);
            (a < axis ? outer : a == axis ? len : inner) *= x[i];
        }
    }
    k.fn = [outer, len, inner, log_softmax](const float* const* in, float* const* o, float*) {
        for (int64_t b = 0; b < outer; ++b)
            for (int64_t j = 0; j < inner; ++j) {
                const float* s = in[0] + b * len * inner + j;
                float* d = o[0] + b * len * inner + j;
                float mx = -INFINITY;
                for (int64_t i = 0; i < len; ++i) mx = std::max(mx, s[i * inner]);
                float sum = 0.f;
                for (int64_t i = 0; i < len; ++i) sum += std::exp(s[i * inner] - mx);
                for (int64_t i = 0; i < len; ++i)
                    d[i * inner] = log_softmax ? s[i * inner] - mx - std::log(sum) : std::exp(s[i * inner] - mx) / sum;
            }
    };
}

void build_reduce(const Node& n, const std::vector<KInput>& ins, const KernelContext& ctx, BuiltKernel& k) {
    Red kind = Red::sum;
    switch (n.kind) {
        case Op::reduce_sum:
            kind = Red::sum;
            break;
        case Op::reduce_mean:
            kind = Red::mean;
            break;
        case Op::reduce_max:
            kind = Red::max;
            break;
        case Op::reduce_min:
            kind = Red::min;
            break;
        case Op::reduce_prod:
            kind = Red::prod;
            break;
        case Op::reduce_l2:
            kind = Red::l2;
            break;
        case Op::reduce_sum_square:
            kind = Red::sum_square;
            break;
        case Op::reduce_log_sum_exp:
            kind = Red::log_sum_exp;
            break;
        default:
            n.fail("is not a reduction");
    }
    bool noop = false;
    reduced_axes(n, ins, ctx.opset, noop);
    if (noop) {
        k.out_shapes = {ins[0].shape};
        k.out_types = {ins[0].type};
        k.view = true;
        const int64_t c = numel(ins[0].shape);
        k.fn = [c](const float* const* in, float* const* o, float*) { std::copy(in[0], in[0] + c, o[0]); };
    } else {
        build_reduce_op(n, ins, ctx.opset, kind, k);
    }
}

}  // namespace korvel::onnx
