// Convolutions, matrix products and batch normalization.
#define EIGEN_STACK_ALLOCATION_LIMIT (4 * 1024 * 1024)
#include <Eigen/Core>
#include <algorithm>
#include <cstring>
#include <map>

#include "onnx/ConvLoops.h"
#include "onnx/Kernel.h"
#include "onnx/OpTable.h"
#include "onnx/PackedFilter.h"
#include "onnx/PackedMatrix.h"

namespace korvel::onnx {
namespace {

using RowMat = Eigen::Matrix<float, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
using MapR = Eigen::Map<RowMat>;
using CMapR = Eigen::Map<const RowMat>;

// Narrower products would mostly multiply the zero padding of a panel.
constexpr int64_t packed_min_columns = 32;
// Below this many output channels per group a convolution runs as plain loops.
constexpr int64_t filter_min_channels = 4;

void spatial_params(const Node& n, size_t spatial, const Shape& in_spatial, const Shape& k_spatial, bool transpose,
                    std::vector<int64_t>& strides, std::vector<int64_t>& dil, std::vector<int64_t>& pads) {
    strides = n.attr_ints("strides");
    dil = n.attr_ints("dilations");
    pads = n.attr_ints("pads");
    if (strides.empty()) strides.assign(spatial, 1);
    if (dil.empty()) dil.assign(spatial, 1);
    if (pads.empty()) pads.assign(2 * spatial, 0);
    if (strides.size() != spatial || dil.size() != spatial || pads.size() != 2 * spatial)
        n.fail("strides, dilations or pads do not match the kernel rank");
    const std::string auto_pad = n.attr_string("auto_pad", "NOTSET");
    if (auto_pad == "VALID")
        pads.assign(2 * spatial, 0);
    else if (auto_pad == "SAME_UPPER" || auto_pad == "SAME_LOWER") {
        if (transpose) n.fail("auto_pad SAME is not supported for ConvTranspose");
        for (size_t i = 0; i < spatial; ++i) {
            const int64_t out = (in_spatial[i] + strides[i] - 1) / strides[i];
            const int64_t total =
                std::max<int64_t>(0, (out - 1) * strides[i] + (k_spatial[i] - 1) * dil[i] + 1 - in_spatial[i]);
            const int64_t small = total / 2, big = total - small;
            pads[i] = auto_pad == "SAME_UPPER" ? small : big;
            pads[i + spatial] = auto_pad == "SAME_UPPER" ? big : small;
        }
    } else if (auto_pad != "NOTSET") {
        n.fail("auto_pad '" + auto_pad + "' is not supported");
    }
    for (size_t i = 0; i < spatial; ++i)
        if (strides[i] < 1 || dil[i] < 1) n.fail("strides and dilations must be positive");
}

}  // namespace

void build_conv(const Node& n, const std::vector<KInput>& ins, const KernelContext& ctx, BuiltKernel& k) {
    const Shape& x = ins.at(0).shape;
    const Tensor& w = need_const(n, ins, 1, "weights");
    const bool has_bias = ins.size() > 2 && ins[2].present;
    const Tensor* bias = has_bias ? &need_const(n, ins, 2, "bias") : nullptr;
    if (x.size() < 3 || x.size() > 4) n.fail("only 1-D and 2-D convolutions are supported");
    if (w.shape.size() != x.size()) n.fail("weights rank does not match the input");
    const size_t sp = x.size() - 2;
    std::vector<int64_t> strides, dil, pads;
    spatial_params(n, sp, Shape(x.begin() + 2, x.end()), Shape(w.shape.begin() + 2, w.shape.end()), false, strides, dil,
                   pads);
    ConvGeom g{};
    g.n = x[0];
    g.cin = x[1];
    g.cout = w.shape[0];
    g.groups = n.attr_int("group", 1);
    if (g.groups < 1 || g.cin % g.groups || g.cout % g.groups || w.shape[1] != g.cin / g.groups)
        n.fail("channels " + std::to_string(g.cin) + " do not fit weights " + shape_text(w.shape) + " in " +
               std::to_string(g.groups) + " groups");
    if (sp == 1) {
        g.ih = 1, g.kh = 1, g.sh = 1, g.dh = 1, g.ph = 0;
        g.iw = x[2], g.kw = w.shape[2], g.sw = strides[0], g.dw = dil[0], g.pw = pads[0];
        g.ow = (g.iw + pads[0] + pads[1] - ((g.kw - 1) * g.dw + 1)) / g.sw + 1;
        g.oh = 1;
    } else {
        g.ih = x[2], g.iw = x[3], g.kh = w.shape[2], g.kw = w.shape[3];
        g.sh = strides[0], g.sw = strides[1], g.dh = dil[0], g.dw = dil[1], g.ph = pads[0], g.pw = pads[1];
        g.oh = (g.ih + pads[0] + pads[2] - ((g.kh - 1) * g.dh + 1)) / g.sh + 1;
        g.ow = (g.iw + pads[1] + pads[3] - ((g.kw - 1) * g.dw + 1)) / g.sw + 1;
    }
    if (g.oh < 0 || g.ow < 0) n.fail("input " + shape_text(x) + " is smaller than the kernel");
    Shape out = {g.n, g.cout};
    if (sp == 2) out.push_back(g.oh);
    out.push_back(g.ow);
    k.out_shapes = {out};
    k.out_types = {DType::floating};
    const int64_t cin_g = g.cin / g.groups, cout_g = g.cout / g.groups;
    const int64_t kk = cin_g * g.kh * g.kw, pix = g.oh * g.ow;
    // Where the input already is the column matrix, the product reads it directly: 1x1 convolutions
    // with stride 1, and kernels one pixel wide whose height spans the whole input (a streamed time
    // window, [cin][kh][iw] being rows (channel, ky) of iw pixels). Others build columns.
    const bool unpadded = g.ph == 0 && g.pw == 0 && pads[sp == 1 ? 1 : 2] == 0 && pads.back() == 0;
    const bool direct =
        unpadded && g.kw == 1 && g.sw == 1 && ((g.kh == 1 && g.sh == 1) || (g.oh == 1 && g.ih == g.kh && g.dh == 1));
    // Few output channels per group (depthwise layers above all) run as direct loops: a product
    // kernel would spend most of its lanes on padding channels.
    const bool tiny = cout_g < filter_min_channels;
    std::vector<float> weights = w.data;
    std::vector<float> b = bias ? bias->data : std::vector<float>(g.cout, 0.f);
    if (static_cast<int64_t>(b.size()) != g.cout) n.fail("bias length does not match the output channels");
    if (tiny) {
        k.weight_bytes = sizeof(float) * (weights.size() + b.size());
        k.fn = [g, loop = conv_loops().conv, taps = conv_taps(g), weights = std::move(weights), b = std::move(b)](
                   const float* const* in, float* const* o, float*) {
            loop(g, taps, weights.data(), b.data(), in[0], o[0]);
        };
        return;
    }
    std::vector<PackedFilter> filters;
    for (int64_t gr = 0; gr < g.groups; ++gr) {
        filters.emplace_back(weights.data() + gr * cout_g * kk, cout_g, kk, b.data() + gr * cout_g, ctx.weights);
        k.weight_bytes += filters.back().bytes();
    }
    k.scratch_floats = direct ? 0 : static_cast<size_t>(kk * pix);
    k.fn = [g, cin_g, cout_g, pix, direct, taps = conv_taps(g), filters = std::move(filters)](
               const float* const* in, float* const* o, float* scratch) {
        for (int64_t bn = 0; bn < g.n; ++bn)
            for (int64_t gr = 0; gr < g.groups; ++gr) {
                const float* src = in[0] + (bn * g.cin + gr * cin_g) * g.ih * g.iw;
                if (!direct) gather_columns(g, taps, cin_g, src, scratch);
                filters[gr].apply(direct ? src : scratch, pix, pix, o[0] + (bn * g.cout + gr * cout_g) * pix, pix);
            }
    };
}

void build_conv_transpose(const Node& n, const std::vector<KInput>& ins, const KernelContext&, BuiltKernel& k) {
    const Shape& x = ins.at(0).shape;
    const Tensor& w = need_const(n, ins, 1, "weights");
    const Tensor* bias = ins.size() > 2 && ins[2].present ? &need_const(n, ins, 2, "bias") : nullptr;
    if (x.size() < 3 || x.size() > 4) n.fail("only 1-D and 2-D transposed convolutions are supported");
    if (w.shape.size() != x.size()) n.fail("weights rank does not match the input");
    const size_t sp = x.size() - 2;
    std::vector<int64_t> strides, dil, pads;
    spatial_params(n, sp, Shape(x.begin() + 2, x.end()), Shape(w.shape.begin() + 2, w.shape.end()), true, strides, dil,
                   pads);
    auto out_pad = n.attr_ints("output_padding");
    if (out_pad.empty()) out_pad.assign(sp, 0);
    const auto out_shape_attr = n.attr_ints("output_shape");
    ConvGeom g{};
    g.n = x[0];
    g.cin = x[1];
    g.groups = n.attr_int("group", 1);
    if (g.groups < 1 || g.cin % g.groups || w.shape[0] != g.cin)
        n.fail("weights " + shape_text(w.shape) + " do not fit the input channels");
    g.cout = w.shape[1] * g.groups;
    std::vector<int64_t> in_s(x.begin() + 2, x.end()), k_s(w.shape.begin() + 2, w.shape.end()), out_s(sp);
    for (size_t i = 0; i < sp; ++i) {
        const int64_t full = strides[i] * (in_s[i] - 1) + out_pad[i] + (k_s[i] - 1) * dil[i] + 1;
        if (!out_shape_attr.empty()) {
            out_s[i] = out_shape_attr.at(out_shape_attr.size() - sp + i);
            const int64_t total = full - out_s[i];
            const std::string auto_pad = n.attr_string("auto_pad", "NOTSET");
            pads[i] = auto_pad == "SAME_UPPER" ? total / 2 : total - total / 2;
            pads[i + sp] = total - pads[i];
        } else {
            out_s[i] = full - pads[i] - pads[i + sp];
        }
    }
    if (sp == 1) {
        g.ih = 1, g.kh = 1, g.sh = 1, g.dh = 1, g.ph = 0, g.oh = 1;
        g.iw = in_s[0], g.kw = k_s[0], g.sw = strides[0], g.dw = dil[0], g.pw = pads[0], g.ow = out_s[0];
    } else {
        g.ih = in_s[0], g.iw = in_s[1], g.kh = k_s[0], g.kw = k_s[1], g.sh = strides[0], g.sw = strides[1];
        g.dh = dil[0], g.dw = dil[1], g.ph = pads[0], g.pw = pads[1], g.oh = out_s[0], g.ow = out_s[1];
    }
    Shape out = {g.n, g.cout};
    out.insert(out.end(), out_s.begin(), out_s.end());
    k.out_shapes = {out};
    k.out_types = {DType::floating};
    std::vector<float> weights = w.data;
    std::vector<float> b = bias ? bias->data : std::vector<float>(g.cout, 0.f);
    if (static_cast<int64_t>(b.size()) != g.cout) n.fail("bias length does not match the output channels");
    k.weight_bytes = sizeof(float) * (weights.size() + b.size());
    k.fn = [g, loop = conv_loops().conv_transpose, taps = conv_transpose_taps(g), weights = std::move(weights),
            b = std::move(b)](const float* const* in, float* const* o, float*) {
        loop(g, taps, weights.data(), b.data(), in[0], o[0]);
    };
}

void build_batch_norm(const Node& n, const std::vector<KInput>& ins, const KernelContext&, BuiltKernel& k) {
    const Shape& x = ins.at(0).shape;
    const auto& scale = need_const(n, ins, 1, "scale").data;
    const auto& bias = need_const(n, ins, 2, "bias").data;
    const auto& mean = need_const(n, ins, 3, "mean").data;
    const auto& var = need_const(n, ins, 4, "var").data;
    const float eps = n.attr_float("epsilon", 1e-5f);
    if (x.size() < 2) n.fail("input needs a channel axis");
    const int64_t c = x[1];
    if (static_cast<int64_t>(scale.size()) != c || bias.size() != scale.size() || mean.size() != scale.size() ||
        var.size() != scale.size())
        n.fail("parameters do not match the channel count");
    std::vector<float> a(c), b(c);
    for (int64_t i = 0; i < c; ++i) {
        a[i] = scale[i] / std::sqrt(var[i] + eps);
        b[i] = bias[i] - mean[i] * a[i];
    }
    int64_t inner = 1;
    for (size_t i = 2; i < x.size(); ++i) inner *= x[i];
    const int64_t outer = x[0];
    k.out_shapes = {x};
    k.out_types = {DType::floating};
    k.weight_bytes = sizeof(float) * 2 * c;
    k.fn = [a, b, c, inner, outer](const float* const* in, float* const* o, float*) {
        for (int64_t bn = 0; bn < outer; ++bn)
            for (int64_t ch = 0; ch < c; ++ch) {
                const float* s = in[0] + (bn * c + ch) * inner;
                float* d = o[0] + (bn * c + ch) * inner;
                for (int64_t i = 0; i < inner; ++i) d[i] = s[i] * a[ch] + b[ch];
            }
    };
}

void build_mat_mul(const Node& n, const std::vector<KInput>& ins, const KernelContext& ctx, BuiltKernel& k) {
    const WeightPrecision storage = ctx.precision;
    Shape a = ins.at(0).shape, b = ins.at(1).shape;
    if (a.empty() || b.empty()) n.fail("operands must have at least one axis");
    const bool a_vec = a.size() == 1, b_vec = b.size() == 1;
    if (a_vec) a.insert(a.begin(), 1);
    if (b_vec) b.push_back(1);
    const int64_t m = a[a.size() - 2], kd = a.back(), nn = b.back();
    if (b[b.size() - 2] != kd)
        n.fail("inner dimensions differ: " + shape_text(ins[0].shape) + " x " + shape_text(ins[1].shape));
    const size_t br = std::max(a.size(), b.size()) - 2;
    Shape batch(br, 1);
    std::vector<int64_t> sa(br, 0), sb(br, 0);
    {
        int64_t st_a = m * kd, st_b = kd * nn;
        for (int i = static_cast<int>(br) - 1; i >= 0; --i) {
            const int ia = i - static_cast<int>(br) + static_cast<int>(a.size()) - 2;
            const int ib = i - static_cast<int>(br) + static_cast<int>(b.size()) - 2;
            const int64_t da = ia >= 0 ? a[ia] : 1, db = ib >= 0 ? b[ib] : 1;
            if (da != db && da != 1 && db != 1) n.fail("batch dimensions do not broadcast");
            batch[i] = std::max(da, db);
            sa[i] = da == 1 ? 0 : st_a;
            sb[i] = db == 1 ? 0 : st_b;
            st_a *= da;
            st_b *= db;
        }
    }
    Shape out = batch;
    if (!a_vec) out.push_back(m);
    if (!b_vec) out.push_back(nn);
    k.out_shapes = {out};
    k.out_types = {DType::floating};
    const int64_t count = numel(batch);
    // A constant right operand shared by every row block (linear layers) becomes one GEMM.
    const bool flat_rows = br > 0 && ins[1].value &&
                           std::all_of(sb.begin(), sb.end(), [](int64_t s) { return s == 0; }) &&
                           ins[0].shape.size() == br + 2 && Shape(a.begin(), a.end() - 2) == batch;
    // Linear layers (a constant right operand applying to all rows) take the packed product.
    if (ins[1].value && (flat_rows || br == 0) && nn >= packed_min_columns) {
        const int64_t rows = flat_rows ? m * count : m;
        PackedMatrix w(ins[1].value->data.data(), kd, nn, nn, false, storage, ctx.weights);
        k.weight_bytes = w.bytes();
        k.fn = [rows, kd, nn, w = std::move(w)](const float* const* in, float* const* o, float*) {
            w.multiply(in[0], rows, kd, nullptr, o[0], nn);
        };
        return;
    }
    std::vector<float> wb;
    if (ins[1].value) {
        wb = ins[1].value->data;
        k.weight_bytes = sizeof(float) * wb.size();
    }
    k.fn = [=](const float* const* in, float* const* o, float*) {
        const float* rhs = wb.empty() ? in[1] : wb.data();
        if (flat_rows || br == 0) {
            const int64_t rows = flat_rows ? m * count : m;
            MapR(o[0], rows, nn).noalias() = CMapR(in[0], rows, kd) * CMapR(rhs, kd, nn);
            return;
        }
        std::array<int64_t, max_rank> idx{};
        int64_t off_a = 0, off_b = 0;
        for (int64_t t = 0; t < count; ++t) {
            MapR(o[0] + t * m * nn, m, nn).noalias() = CMapR(in[0] + off_a, m, kd) * CMapR(rhs + off_b, kd, nn);
            for (int i = static_cast<int>(br) - 1; i >= 0; --i) {
                off_a += sa[i];
                off_b += sb[i];
                if (++idx[i] < batch[i]) break;
                off_a -= sa[i] * batch[i];
                off_b -= sb[i] * batch[i];
                idx[i] = 0;
            }
        }
    };
}

void build_gemm(const Node& n, const std::vector<KInput>& ins, const KernelContext& ctx, BuiltKernel& k) {
    const WeightPrecision storage = ctx.precision;
    const Shape& a = ins.at(0).shape;
    const Shape& bs = ins.at(1).shape;
    if (a.size() != 2 || bs.size() != 2) n.fail("operands must be matrices");
    const bool ta = n.attr_int("transA", 0), tb = n.attr_int("transB", 0);
    const float alpha = n.attr_float("alpha", 1.f), beta = n.attr_float("beta", 1.f);
    const int64_t m = ta ? a[1] : a[0], kd = ta ? a[0] : a[1];
    const int64_t kb = tb ? bs[1] : bs[0], nn = tb ? bs[0] : bs[1];
    if (kd != kb) n.fail("inner dimensions differ");
    k.out_shapes = {{m, nn}};
    k.out_types = {DType::floating};
    // Constant B is stored pre-transposed to [K, N] with alpha folded in.
    std::vector<float> wb;
    if (ins[1].value) {
        const auto& src = ins[1].value->data;
        wb.resize(kd * nn);
        for (int64_t i = 0; i < kd; ++i)
            for (int64_t j = 0; j < nn; ++j) wb[i * nn + j] = alpha * (tb ? src[j * kd + i] : src[i * nn + j]);
        k.weight_bytes = sizeof(float) * wb.size();
    }
    const bool has_c = ins.size() > 2 && ins[2].present;
    Shape cs = has_c ? ins[2].shape : Shape{};
    if (has_c && cs.size() > 2) n.fail("C must broadcast to [M, N]");
    while (has_c && cs.size() < 2) cs.insert(cs.begin(), 1);
    if (has_c && ((cs[0] != 1 && cs[0] != m) || (cs[1] != 1 && cs[1] != nn))) n.fail("C does not broadcast to [M, N]");
    if (!wb.empty() && !ta && nn >= packed_min_columns) {
        PackedMatrix w(wb.data(), kd, nn, nn, false, storage, ctx.weights);
        k.weight_bytes = w.bytes();
        k.fn = [m, kd, nn, has_c, beta, cs, w = std::move(w)](const float* const* in, float* const* o, float*) {
            w.multiply(in[0], m, kd, nullptr, o[0], nn);
            if (has_c)
                for (int64_t i = 0; i < m; ++i)
                    for (int64_t j = 0; j < nn; ++j)
                        o[0][i * nn + j] += beta * in[2][(cs[0] == 1 ? 0 : i) * cs[1] + (cs[1] == 1 ? 0 : j)];
        };
        return;
    }
    k.scratch_floats = wb.empty() ? static_cast<size_t>(kd * nn) : 0;
    k.fn = [=](const float* const* in, float* const* o, float* scratch) {
        MapR y(o[0], m, nn);
        const float* rhs = wb.data();
        if (wb.empty()) {
            for (int64_t i = 0; i < kd; ++i)
                for (int64_t j = 0; j < nn; ++j)
                    scratch[i * nn + j] = alpha * (tb ? in[1][j * kd + i] : in[1][i * nn + j]);
            rhs = scratch;
        }
        if (ta)
            y.noalias() = CMapR(in[0], kd, m).transpose() * CMapR(rhs, kd, nn);
        else
            y.noalias() = CMapR(in[0], m, kd) * CMapR(rhs, kd, nn);
        if (has_c)
            for (int64_t i = 0; i < m; ++i)
                for (int64_t j = 0; j < nn; ++j)
                    y(i, j) += beta * in[2][(cs[0] == 1 ? 0 : i) * cs[1] + (cs[1] == 1 ? 0 : j)];
    };
}

// The form grouped linear layers export to, "...gi,gih->...gh" with constant weights: one
// small matrix product per group.
static bool build_grouped_linear(const std::vector<std::string>& terms, const std::string& rhs,
                                 const std::vector<KInput>& ins, const KernelContext& ctx, BuiltKernel& k) {
    if (terms.size() != 2 || !ins[1].value || terms[1].size() != 3 || terms[0].size() < 2) return false;
    const std::string& a = terms[0];
    const std::string& w = terms[1];
    const char g = w[0], i = w[1], h = w[2];
    const std::string prefix = a.substr(0, a.size() - 2);
    if (a[a.size() - 2] != g || a.back() != i || rhs != prefix + g + h) return false;
    for (char c : prefix)
        if (w.find(c) != std::string::npos || std::count(a.begin(), a.end(), c) != 1) return false;
    if (g == i || g == h || i == h) return false;
    const Shape& xs = ins[0].shape;
    const int64_t groups = ins[1].shape[0], in_width = ins[1].shape[1], out_width = ins[1].shape[2];
    if (xs[xs.size() - 2] != groups || xs.back() != in_width) return false;
    const int64_t rows = numel(Shape(xs.begin(), xs.end() - 2));
    if (out_width >= packed_min_columns) {
        std::vector<PackedMatrix> w;
        k.weight_bytes = 0;
        for (int64_t gi = 0; gi < groups; ++gi) {
            w.emplace_back(ins[1].value->data.data() + gi * in_width * out_width, in_width, out_width, out_width, false,
                           ctx.precision, ctx.weights);
            k.weight_bytes += w.back().bytes();
        }
        // Row r of group gi sits at (r * groups + gi): stride groups * in_width in, groups * out_width out.
        k.fn = [rows, groups, in_width, out_width, w = std::move(w)](const float* const* in, float* const* o, float*) {
            for (int64_t gi = 0; gi < groups; ++gi)
                w[gi].multiply(in[0] + gi * in_width, rows, groups * in_width, nullptr, o[0] + gi * out_width,
                               groups * out_width);
        };
        return true;
    }
    std::vector<float> weights = ins[1].value->data;
    k.weight_bytes = sizeof(float) * weights.size();
    k.fn = [rows, groups, in_width, out_width, weights = std::move(weights)](const float* const* in, float* const* o,
                                                                             float*) {
        for (int64_t r = 0; r < rows; ++r)
            for (int64_t gi = 0; gi < groups; ++gi)
                Eigen::Map<Eigen::RowVectorXf>(o[0] + (r * groups + gi) * out_width, out_width).noalias() =
                    Eigen::Map<const Eigen::RowVectorXf>(in[0] + (r * groups + gi) * in_width, in_width) *
                    CMapR(weights.data() + gi * in_width * out_width, in_width, out_width);
    };
    return true;
}

// General einsum over one or two operands by direct summation.
void build_einsum(const Node& n, const std::vector<KInput>& ins, const KernelContext& ctx, BuiltKernel& k) {
    std::string eq = n.attr_string("equation", "");
    eq.erase(std::remove(eq.begin(), eq.end(), ' '), eq.end());
    const auto arrow = eq.find("->");
    if (arrow == std::string::npos) n.fail("equations without an explicit output are not supported");
    if (eq.find("...") != std::string::npos) n.fail("ellipsis in equations is not supported");
    const std::string lhs = eq.substr(0, arrow), rhs = eq.substr(arrow + 2);
    std::vector<std::string> terms;
    for (size_t p = 0, q; p <= lhs.size(); p = q + 1) {
        q = lhs.find(',', p);
        if (q == std::string::npos) q = lhs.size();
        terms.push_back(lhs.substr(p, q - p));
    }
    if (terms.size() != ins.size() || terms.size() > 2) n.fail("only one or two operands are supported");
    std::map<char, int64_t> size;
    for (size_t t = 0; t < terms.size(); ++t) {
        if (terms[t].size() != ins[t].shape.size()) n.fail("term '" + terms[t] + "' does not match the operand rank");
        for (size_t i = 0; i < terms[t].size(); ++i) {
            auto [it, fresh] = size.emplace(terms[t][i], ins[t].shape[i]);
            if (!fresh && it->second != ins[t].shape[i]) {
                if (it->second == 1)
                    it->second = ins[t].shape[i];
                else if (ins[t].shape[i] != 1)
                    n.fail("letter '" + std::string(1, terms[t][i]) + "' has different sizes");
            }
        }
    }
    std::string letters = rhs;
    for (auto& [c, s] : size)
        if (rhs.find(c) == std::string::npos) letters.push_back(c);
    const size_t nl = letters.size(), no = rhs.size();
    Shape dims(nl), out;
    for (size_t i = 0; i < nl; ++i) {
        if (!size.count(letters[i])) n.fail("output letter is not in any operand");
        dims[i] = size[letters[i]];
    }
    for (size_t i = 0; i < no; ++i) out.push_back(dims[i]);
    std::vector<std::vector<int64_t>> st(terms.size(), std::vector<int64_t>(nl, 0));
    for (size_t t = 0; t < terms.size(); ++t) {
        const auto s = strides_of(ins[t].shape);
        for (size_t i = 0; i < terms[t].size(); ++i) {
            const size_t pos = letters.find(terms[t][i]);
            if (ins[t].shape[i] != 1) st[t][pos] += s[i];
        }
    }
    if (nl > 12) n.fail("too many letters");
    k.out_shapes = {out};
    k.out_types = {DType::floating};
    if (build_grouped_linear(terms, rhs, ins, ctx, k)) return;
    const int64_t out_count = numel(out);
    int64_t sum_count = 1;
    for (size_t i = no; i < nl; ++i) sum_count *= dims[i];
    const size_t nt = terms.size();
    k.fn = [=](const float* const* in, float* const* o, float*) {
        std::array<int64_t, 12> idx{};
        for (int64_t oi = 0; oi < out_count; ++oi) {
            int64_t base0 = 0, base1 = 0;
            for (size_t i = 0; i < no; ++i) {
                base0 += idx[i] * st[0][i];
                if (nt > 1) base1 += idx[i] * st[1][i];
            }
            float acc = 0.f;
            std::array<int64_t, 12> sidx{};
            int64_t off0 = base0, off1 = base1;
            for (int64_t s = 0; s < sum_count; ++s) {
                acc += nt > 1 ? in[0][off0] * in[1][off1] : in[0][off0];
                for (size_t i = nl; i-- > no;) {
                    off0 += st[0][i];
                    if (nt > 1) off1 += st[1][i];
                    if (++sidx[i] < dims[i]) break;
                    off0 -= st[0][i] * dims[i];
                    if (nt > 1) off1 -= st[1][i] * dims[i];
                    sidx[i] = 0;
                }
            }
            o[0][oi] = acc;
            for (size_t i = no; i-- > 0;) {
                if (++idx[i] < dims[i]) break;
                idx[i] = 0;
            }
        }
    };
}

}  // namespace korvel::onnx
