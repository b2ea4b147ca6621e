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
constexpr int64_t kPackedMinColumns = 32;
// Below this many output channels per group a convolution runs as plain loops.
constexpr int64_t kFilterMinChannels = 4;

void spatialParams(const Node& n, size_t spatial, const Shape& inSpatial, const Shape& kSpatial, bool transpose,
                   std::vector<int64_t>& strides, std::vector<int64_t>& dil, std::vector<int64_t>& pads) {
    strides = n.attrInts("strides");
    dil = n.attrInts("dilations");
    pads = n.attrInts("pads");
    if (strides.empty()) strides.assign(spatial, 1);
    if (dil.empty()) dil.assign(spatial, 1);
    if (pads.empty()) pads.assign(2 * spatial, 0);
    if (strides.size() != spatial || dil.size() != spatial || pads.size() != 2 * spatial)
        n.fail("strides, dilations or pads do not match the kernel rank");
    const std::string autoPad = n.attrString("auto_pad", "NOTSET");
    if (autoPad == "VALID")
        pads.assign(2 * spatial, 0);
    else if (autoPad == "SAME_UPPER" || autoPad == "SAME_LOWER") {
        if (transpose) n.fail("auto_pad SAME is not supported for ConvTranspose");
        for (size_t i = 0; i < spatial; ++i) {
            const int64_t out = (inSpatial[i] + strides[i] - 1) / strides[i];
            const int64_t total =
                std::max<int64_t>(0, (out - 1) * strides[i] + (kSpatial[i] - 1) * dil[i] + 1 - inSpatial[i]);
            const int64_t small = total / 2, big = total - small;
            pads[i] = autoPad == "SAME_UPPER" ? small : big;
            pads[i + spatial] = autoPad == "SAME_UPPER" ? big : small;
        }
    } else if (autoPad != "NOTSET") {
        n.fail("auto_pad '" + autoPad + "' is not supported");
    }
    for (size_t i = 0; i < spatial; ++i)
        if (strides[i] < 1 || dil[i] < 1) n.fail("strides and dilations must be positive");
}

}  // namespace

void buildConv(const Node& n, const std::vector<KInput>& ins, const KernelContext& ctx, BuiltKernel& k) {
    const Shape& x = ins.at(0).shape;
    const Tensor& w = needConst(n, ins, 1, "weights");
    const bool hasBias = ins.size() > 2 && ins[2].present;
    const Tensor* bias = hasBias ? &needConst(n, ins, 2, "bias") : nullptr;
    if (x.size() < 3 || x.size() > 4) n.fail("only 1-D and 2-D convolutions are supported");
    if (w.shape.size() != x.size()) n.fail("weights rank does not match the input");
    const size_t sp = x.size() - 2;
    std::vector<int64_t> strides, dil, pads;
    spatialParams(n, sp, Shape(x.begin() + 2, x.end()), Shape(w.shape.begin() + 2, w.shape.end()), false, strides, dil,
                  pads);
    ConvGeom g{};
    g.n = x[0];
    g.cin = x[1];
    g.cout = w.shape[0];
    g.groups = n.attrInt("group", 1);
    if (g.groups < 1 || g.cin % g.groups || g.cout % g.groups || w.shape[1] != g.cin / g.groups)
        n.fail("channels " + std::to_string(g.cin) + " do not fit weights " + shapeText(w.shape) + " in " +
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
    if (g.oh < 0 || g.ow < 0) n.fail("input " + shapeText(x) + " is smaller than the kernel");
    Shape out = {g.n, g.cout};
    if (sp == 2) out.push_back(g.oh);
    out.push_back(g.ow);
    k.outShapes = {out};
    k.outTypes = {DType::Float};
    const int64_t cinG = g.cin / g.groups, coutG = g.cout / g.groups;
    const int64_t kk = cinG * g.kh * g.kw, pix = g.oh * g.ow;
    // Where the input already is the column matrix, the product reads it directly: 1x1 convolutions
    // with stride 1, and kernels one pixel wide whose height spans the whole input (a streamed time
    // window, [cin][kh][iw] being rows (channel, ky) of iw pixels). Others build columns.
    const bool unpadded = g.ph == 0 && g.pw == 0 && pads[sp == 1 ? 1 : 2] == 0 && pads.back() == 0;
    const bool direct =
        unpadded && g.kw == 1 && g.sw == 1 && ((g.kh == 1 && g.sh == 1) || (g.oh == 1 && g.ih == g.kh && g.dh == 1));
    // Few output channels per group (depthwise layers above all) run as direct loops: a product
    // kernel would spend most of its lanes on padding channels.
    const bool tiny = coutG < kFilterMinChannels;
    std::vector<float> weights = w.data;
    std::vector<float> b = bias ? bias->data : std::vector<float>(g.cout, 0.f);
    if (static_cast<int64_t>(b.size()) != g.cout) n.fail("bias length does not match the output channels");
    if (tiny) {
        k.weightBytes = sizeof(float) * (weights.size() + b.size());
        k.fn = [g, loop = convLoops().conv, taps = convTaps(g), weights = std::move(weights), b = std::move(b)](
                   const float* const* in, float* const* o, float*) {
            loop(g, taps, weights.data(), b.data(), in[0], o[0]);
        };
        return;
    }
    std::vector<PackedFilter> filters;
    for (int64_t gr = 0; gr < g.groups; ++gr) {
        filters.emplace_back(weights.data() + gr * coutG * kk, coutG, kk, b.data() + gr * coutG, ctx.weights);
        k.weightBytes += filters.back().bytes();
    }
    k.scratchFloats = direct ? 0 : static_cast<size_t>(kk * pix);
    k.fn = [g, cinG, coutG, pix, direct, taps = convTaps(g), filters = std::move(filters)](
               const float* const* in, float* const* o, float* scratch) {
        for (int64_t bn = 0; bn < g.n; ++bn)
            for (int64_t gr = 0; gr < g.groups; ++gr) {
                const float* src = in[0] + (bn * g.cin + gr * cinG) * g.ih * g.iw;
                if (!direct) gatherColumns(g, taps, cinG, src, scratch);
                filters[gr].apply(direct ? src : scratch, pix, pix, o[0] + (bn * g.cout + gr * coutG) * pix, pix);
            }
    };
}

void buildConvTranspose(const Node& n, const std::vector<KInput>& ins, const KernelContext&, BuiltKernel& k) {
    const Shape& x = ins.at(0).shape;
    const Tensor& w = needConst(n, ins, 1, "weights");
    const Tensor* bias = ins.size() > 2 && ins[2].present ? &needConst(n, ins, 2, "bias") : nullptr;
    if (x.size() < 3 || x.size() > 4) n.fail("only 1-D and 2-D transposed convolutions are supported");
    if (w.shape.size() != x.size()) n.fail("weights rank does not match the input");
    const size_t sp = x.size() - 2;
    std::vector<int64_t> strides, dil, pads;
    spatialParams(n, sp, Shape(x.begin() + 2, x.end()), Shape(w.shape.begin() + 2, w.shape.end()), true, strides, dil,
                  pads);
    auto outPad = n.attrInts("output_padding");
    if (outPad.empty()) outPad.assign(sp, 0);
    const auto outShapeAttr = n.attrInts("output_shape");
    ConvGeom g{};
    g.n = x[0];
    g.cin = x[1];
    g.groups = n.attrInt("group", 1);
    if (g.groups < 1 || g.cin % g.groups || w.shape[0] != g.cin)
        n.fail("weights " + shapeText(w.shape) + " do not fit the input channels");
    g.cout = w.shape[1] * g.groups;
    std::vector<int64_t> inS(x.begin() + 2, x.end()), kS(w.shape.begin() + 2, w.shape.end()), outS(sp);
    for (size_t i = 0; i < sp; ++i) {
        const int64_t full = strides[i] * (inS[i] - 1) + outPad[i] + (kS[i] - 1) * dil[i] + 1;
        if (!outShapeAttr.empty()) {
            outS[i] = outShapeAttr.at(outShapeAttr.size() - sp + i);
            const int64_t total = full - outS[i];
            const std::string autoPad = n.attrString("auto_pad", "NOTSET");
            pads[i] = autoPad == "SAME_UPPER" ? total / 2 : total - total / 2;
            pads[i + sp] = total - pads[i];
        } else {
            outS[i] = full - pads[i] - pads[i + sp];
        }
    }
    if (sp == 1) {
        g.ih = 1, g.kh = 1, g.sh = 1, g.dh = 1, g.ph = 0, g.oh = 1;
        g.iw = inS[0], g.kw = kS[0], g.sw = strides[0], g.dw = dil[0], g.pw = pads[0], g.ow = outS[0];
    } else {
        g.ih = inS[0], g.iw = inS[1], g.kh = kS[0], g.kw = kS[1], g.sh = strides[0], g.sw = strides[1];
        g.dh = dil[0], g.dw = dil[1], g.ph = pads[0], g.pw = pads[1], g.oh = outS[0], g.ow = outS[1];
    }
    Shape out = {g.n, g.cout};
    out.insert(out.end(), outS.begin(), outS.end());
    k.outShapes = {out};
    k.outTypes = {DType::Float};
    std::vector<float> weights = w.data;
    std::vector<float> b = bias ? bias->data : std::vector<float>(g.cout, 0.f);
    if (static_cast<int64_t>(b.size()) != g.cout) n.fail("bias length does not match the output channels");
    k.weightBytes = sizeof(float) * (weights.size() + b.size());
    k.fn = [g, loop = convLoops().convTranspose, taps = convTransposeTaps(g), weights = std::move(weights),
            b = std::move(b)](const float* const* in, float* const* o, float*) {
        loop(g, taps, weights.data(), b.data(), in[0], o[0]);
    };
}

void buildBatchNorm(const Node& n, const std::vector<KInput>& ins, const KernelContext&, BuiltKernel& k) {
    const Shape& x = ins.at(0).shape;
    const auto& scale = needConst(n, ins, 1, "scale").data;
    const auto& bias = needConst(n, ins, 2, "bias").data;
    const auto& mean = needConst(n, ins, 3, "mean").data;
    const auto& var = needConst(n, ins, 4, "var").data;
    const float eps = n.attrFloat("epsilon", 1e-5f);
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
    k.outShapes = {x};
    k.outTypes = {DType::Float};
    k.weightBytes = sizeof(float) * 2 * c;
    k.fn = [a, b, c, inner, outer](const float* const* in, float* const* o, float*) {
        for (int64_t bn = 0; bn < outer; ++bn)
            for (int64_t ch = 0; ch < c; ++ch) {
                const float* s = in[0] + (bn * c + ch) * inner;
                float* d = o[0] + (bn * c + ch) * inner;
                for (int64_t i = 0; i < inner; ++i) d[i] = s[i] * a[ch] + b[ch];
            }
    };
}

void buildMatMul(const Node& n, const std::vector<KInput>& ins, const KernelContext& ctx, BuiltKernel& k) {
    const WeightPrecision storage = ctx.precision;
    Shape a = ins.at(0).shape, b = ins.at(1).shape;
    if (a.empty() || b.empty()) n.fail("operands must have at least one axis");
    const bool aVec = a.size() == 1, bVec = b.size() == 1;
    if (aVec) a.insert(a.begin(), 1);
    if (bVec) b.push_back(1);
    const int64_t m = a[a.size() - 2], kd = a.back(), nn = b.back();
    if (b[b.size() - 2] != kd)
        n.fail("inner dimensions differ: " + shapeText(ins[0].shape) + " x " + shapeText(ins[1].shape));
    const size_t br = std::max(a.size(), b.size()) - 2;
    Shape batch(br, 1);
    std::vector<int64_t> sa(br, 0), sb(br, 0);
    {
        int64_t stA = m * kd, stB = kd * nn;
        for (int i = static_cast<int>(br) - 1; i >= 0; --i) {
            const int ia = i - static_cast<int>(br) + static_cast<int>(a.size()) - 2;
            const int ib = i - static_cast<int>(br) + static_cast<int>(b.size()) - 2;
            const int64_t da = ia >= 0 ? a[ia] : 1, db = ib >= 0 ? b[ib] : 1;
            if (da != db && da != 1 && db != 1) n.fail("batch dimensions do not broadcast");
            batch[i] = std::max(da, db);
            sa[i] = da == 1 ? 0 : stA;
            sb[i] = db == 1 ? 0 : stB;
            stA *= da;
            stB *= db;
        }
    }
    Shape out = batch;
    if (!aVec) out.push_back(m);
    if (!bVec) out.push_back(nn);
    k.outShapes = {out};
    k.outTypes = {DType::Float};
    const int64_t count = numel(batch);
    // A constant right operand shared by every row block (linear layers) becomes one GEMM.
    const bool flatRows = br > 0 && ins[1].value &&
                          std::all_of(sb.begin(), sb.end(), [](int64_t s) { return s == 0; }) &&
                          ins[0].shape.size() == br + 2 && Shape(a.begin(), a.end() - 2) == batch;
    // Linear layers (a constant right operand applying to all rows) take the packed product.
    if (ins[1].value && (flatRows || br == 0) && nn >= kPackedMinColumns) {
        const int64_t rows = flatRows ? m * count : m;
        PackedMatrix w(ins[1].value->data.data(), kd, nn, nn, false, storage, ctx.weights);
        k.weightBytes = w.bytes();
        k.fn = [rows, kd, nn, w = std::move(w)](const float* const* in, float* const* o, float*) {
            w.multiply(in[0], rows, kd, nullptr, o[0], nn);
        };
        return;
    }
    std::vector<float> wb;
    if (ins[1].value) {
        wb = ins[1].value->data;
        k.weightBytes = sizeof(float) * wb.size();
    }
    k.fn = [=](const float* const* in, float* const* o, float*) {
        const float* B = wb.empty() ? in[1] : wb.data();
        if (flatRows || br == 0) {
            const int64_t rows = flatRows ? m * count : m;
            MapR(o[0], rows, nn).noalias() = CMapR(in[0], rows, kd) * CMapR(B, kd, nn);
            return;
        }
        std::array<int64_t, kMaxRank> idx{};
        int64_t offA = 0, offB = 0;
        for (int64_t t = 0; t < count; ++t) {
            MapR(o[0] + t * m * nn, m, nn).noalias() = CMapR(in[0] + offA, m, kd) * CMapR(B + offB, kd, nn);
            for (int i = static_cast<int>(br) - 1; i >= 0; --i) {
                offA += sa[i];
                offB += sb[i];
                if (++idx[i] < batch[i]) break;
                offA -= sa[i] * batch[i];
                offB -= sb[i] * batch[i];
                idx[i] = 0;
            }
        }
    };
}

void buildGemm(const Node& n, const std::vector<KInput>& ins, const KernelContext& ctx, BuiltKernel& k) {
    const WeightPrecision storage = ctx.precision;
    const Shape& a = ins.at(0).shape;
    const Shape& bs = ins.at(1).shape;
    if (a.size() != 2 || bs.size() != 2) n.fail("operands must be matrices");
    const bool ta = n.attrInt("transA", 0), tb = n.attrInt("transB", 0);
    const float alpha = n.attrFloat("alpha", 1.f), beta = n.attrFloat("beta", 1.f);
    const int64_t m = ta ? a[1] : a[0], kd = ta ? a[0] : a[1];
    const int64_t kb = tb ? bs[1] : bs[0], nn = tb ? bs[0] : bs[1];
    if (kd != kb) n.fail("inner dimensions differ");
    k.outShapes = {{m, nn}};
    k.outTypes = {DType::Float};
    // Constant B is stored pre-transposed to [K, N] with alpha folded in.
    std::vector<float> wb;
    if (ins[1].value) {
        const auto& src = ins[1].value->data;
        wb.resize(kd * nn);
        for (int64_t i = 0; i < kd; ++i)
            for (int64_t j = 0; j < nn; ++j) wb[i * nn + j] = alpha * (tb ? src[j * kd + i] : src[i * nn + j]);
        k.weightBytes = sizeof(float) * wb.size();
    }
    const bool hasC = ins.size() > 2 && ins[2].present;
    Shape cs = hasC ? ins[2].shape : Shape{};
    if (hasC && cs.size() > 2) n.fail("C must broadcast to [M, N]");
    while (hasC && cs.size() < 2) cs.insert(cs.begin(), 1);
    if (hasC && ((cs[0] != 1 && cs[0] != m) || (cs[1] != 1 && cs[1] != nn))) n.fail("C does not broadcast to [M, N]");
    if (!wb.empty() && !ta && nn >= kPackedMinColumns) {
        PackedMatrix w(wb.data(), kd, nn, nn, false, storage, ctx.weights);
        k.weightBytes = w.bytes();
        k.fn = [m, kd, nn, hasC, beta, cs, w = std::move(w)](const float* const* in, float* const* o, float*) {
            w.multiply(in[0], m, kd, nullptr, o[0], nn);
            if (hasC)
                for (int64_t i = 0; i < m; ++i)
                    for (int64_t j = 0; j < nn; ++j)
                        o[0][i * nn + j] += beta * in[2][(cs[0] == 1 ? 0 : i) * cs[1] + (cs[1] == 1 ? 0 : j)];
        };
        return;
    }
    k.scratchFloats = wb.empty() ? static_cast<size_t>(kd * nn) : 0;
    k.fn = [=](const float* const* in, float* const* o, float* scratch) {
        MapR y(o[0], m, nn);
        const float* B = wb.data();
        if (wb.empty()) {
            for (int64_t i = 0; i < kd; ++i)
                for (int64_t j = 0; j < nn; ++j)
                    scratch[i * nn + j] = alpha * (tb ? in[1][j * kd + i] : in[1][i * nn + j]);
            B = scratch;
        }
        if (ta)
            y.noalias() = CMapR(in[0], kd, m).transpose() * CMapR(B, kd, nn);
        else
            y.noalias() = CMapR(in[0], m, kd) * CMapR(B, kd, nn);
        if (hasC)
            for (int64_t i = 0; i < m; ++i)
                for (int64_t j = 0; j < nn; ++j)
                    y(i, j) += beta * in[2][(cs[0] == 1 ? 0 : i) * cs[1] + (cs[1] == 1 ? 0 : j)];
    };
}

// The form grouped linear layers export to, "...gi,gih->...gh" with constant weights: one
// small matrix product per group.
static bool buildGroupedLinear(const std::vector<std::string>& terms, const std::string& rhs,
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
    const int64_t G = ins[1].shape[0], I = ins[1].shape[1], H = ins[1].shape[2];
    if (xs[xs.size() - 2] != G || xs.back() != I) return false;
    const int64_t rows = numel(Shape(xs.begin(), xs.end() - 2));
    if (H >= kPackedMinColumns) {
        std::vector<PackedMatrix> w;
        k.weightBytes = 0;
        for (int64_t gi = 0; gi < G; ++gi) {
            w.emplace_back(ins[1].value->data.data() + gi * I * H, I, H, H, false, ctx.precision, ctx.weights);
            k.weightBytes += w.back().bytes();
        }
        // Row r of group gi sits at (r * G + gi): stride G * I in, G * H out.
        k.fn = [rows, G, I, H, w = std::move(w)](const float* const* in, float* const* o, float*) {
            for (int64_t gi = 0; gi < G; ++gi)
                w[gi].multiply(in[0] + gi * I, rows, G * I, nullptr, o[0] + gi * H, G * H);
        };
        return true;
    }
    std::vector<float> weights = ins[1].value->data;
    k.weightBytes = sizeof(float) * weights.size();
    k.fn = [rows, G, I, H, weights = std::move(weights)](const float* const* in, float* const* o, float*) {
        for (int64_t r = 0; r < rows; ++r)
            for (int64_t gi = 0; gi < G; ++gi)
                Eigen::Map<Eigen::RowVectorXf>(o[0] + (r * G + gi) * H, H).noalias() =
                    Eigen::Map<const Eigen::RowVectorXf>(in[0] + (r * G + gi) * I, I) *
                    CMapR(weights.data() + gi * I * H, I, H);
    };
    return true;
}

// General einsum over one or two operands by direct summation.
void buildEinsum(const Node& n, const std::vector<KInput>& ins, const KernelContext& ctx, BuiltKernel& k) {
    std::string eq = n.attrString("equation", "");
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
        const auto s = stridesOf(ins[t].shape);
        for (size_t i = 0; i < terms[t].size(); ++i) {
            const size_t pos = letters.find(terms[t][i]);
            if (ins[t].shape[i] != 1) st[t][pos] += s[i];
        }
    }
    if (nl > 12) n.fail("too many letters");
    k.outShapes = {out};
    k.outTypes = {DType::Float};
    if (buildGroupedLinear(terms, rhs, ins, ctx, k)) return;
    const int64_t outCount = numel(out);
    int64_t sumCount = 1;
    for (size_t i = no; i < nl; ++i) sumCount *= dims[i];
    const size_t nt = terms.size();
    k.fn = [=](const float* const* in, float* const* o, float*) {
        std::array<int64_t, 12> idx{};
        for (int64_t oi = 0; oi < outCount; ++oi) {
            int64_t base0 = 0, base1 = 0;
            for (size_t i = 0; i < no; ++i) {
                base0 += idx[i] * st[0][i];
                if (nt > 1) base1 += idx[i] * st[1][i];
            }
            float acc = 0.f;
            std::array<int64_t, 12> sidx{};
            int64_t off0 = base0, off1 = base1;
            for (int64_t s = 0; s < sumCount; ++s) {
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
