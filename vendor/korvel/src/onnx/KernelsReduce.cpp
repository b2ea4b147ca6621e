// Reductions and softmax.
#include <algorithm>
#include <array>
#include <cmath>

#include "onnx/Kernel.h"
#include "onnx/OpTable.h"

namespace korvel::onnx {

// Axes a reduction node reduces over (all axes when none are given).
std::vector<bool> reducedAxes(const Node& n, const std::vector<KInput>& ins, int64_t opset, bool& noop) {
    const size_t r = ins.at(0).shape.size();
    std::vector<int64_t> axes;
    const bool axesInput = n.kind == Op::ReduceSum ? opset >= 13 : opset >= 18;
    if (axesInput) {
        if (ins.size() > 1 && ins[1].present) axes = needConst(n, ins, 1, "axes").ints();
    } else {
        axes = n.attrInts("axes");
    }
    noop = axes.empty() && n.attrInt("noop_with_empty_axes", 0) != 0;
    std::vector<bool> red(r, axes.empty() && !noop);
    for (int64_t a : axes) red[normAxis(n, a, r)] = true;
    return red;
}

namespace {

enum class Red { Sum, Mean, Max, Min, Prod, L2, SumSquare, LogSumExp };

void buildReduceOp(const Node& n, const std::vector<KInput>& ins, int64_t opset, Red kind, BuiltKernel& k) {
    const Shape& x = ins.at(0).shape;
    bool noop = false;
    const auto red = reducedAxes(n, ins, opset, noop);
    const bool keep = n.attrInt("keepdims", 1) != 0;
    Shape out, outFull;
    for (size_t i = 0; i < x.size(); ++i) {
        outFull.push_back(red[i] ? 1 : x[i]);
        if (!red[i] || keep) out.push_back(red[i] ? 1 : x[i]);
    }
    k.outShapes = {out};
    k.outTypes = {ins[0].type};
    // Gather strides: output position -> input base; reduced positions enumerated separately.
    const auto inSt = stridesOf(x);
    Shape keptShape, redShape;
    std::vector<int64_t> keptSt, redSt;
    for (size_t i = 0; i < x.size(); ++i) {
        if (red[i])
            redShape.push_back(x[i]), redSt.push_back(inSt[i]);
        else
            keptShape.push_back(x[i]), keptSt.push_back(inSt[i]);
    }
    const int64_t outCount = numel(keptShape), redCount = numel(redShape);
    k.fn = [=](const float* const* in, float* const* o, float*) {
        std::array<int64_t, kMaxRank> ki{}, ri{};
        int64_t base = 0;
        for (int64_t p = 0; p < outCount; ++p) {
            float acc = kind == Red::Max ? -INFINITY : kind == Red::Min ? INFINITY : kind == Red::Prod ? 1.f : 0.f;
            float mx = -INFINITY;
            if (kind == Red::LogSumExp) {
                int64_t off = base;
                ri.fill(0);
                for (int64_t q = 0; q < redCount; ++q) {
                    mx = std::max(mx, in[0][off]);
                    for (size_t a = redShape.size(); a-- > 0;) {
                        off += redSt[a];
                        if (++ri[a] < redShape[a]) break;
                        off -= redSt[a] * redShape[a];
                        ri[a] = 0;
                    }
                }
            }
            int64_t off = base;
            ri.fill(0);
            for (int64_t q = 0; q < redCount; ++q) {
                const float v = in[0][off];
                switch (kind) {
                    case Red::Sum:
                    case Red::Mean:
                        acc += v;
                        break;
                    case Red::Max:
                        acc = std::max(acc, v);
                        break;
                    case Red::Min:
                        acc = std::min(acc, v);
                        break;
                    case Red::Prod:
                        acc *= v;
                        break;
                    case Red::L2:
                    case Red::SumSquare:
                        acc += v * v;
                        break;
                    case Red::LogSumExp:
                        acc += std::exp(v - mx);
                        break;
                }
                for (size_t a = redShape.size(); a-- > 0;) {
                    off += redSt[a];
                    if (++ri[a] < redShape[a]) break;
                    off -= redSt[a] * redShape[a];
                    ri[a] = 0;
                }
            }
            if (kind == Red::Mean) acc /= static_cast<float>(redCount);
            if (kind == Red::L2) acc = std::sqrt(acc);
            if (kind == Red::LogSumExp) acc = mx + std::log(acc);
            o[0][p] = acc;
            for (size_t a = keptShape.size(); a-- > 0;) {
                base += keptSt[a];
                if (++ki[a] < keptShape[a]) break;
                base -= keptSt[a] * keptShape[a];
                ki[a] = 0;
            }
        }
    };
}

}  // namespace

void buildSoftmax(const Node& n, const std::vector<KInput>& ins, const KernelContext& ctx, BuiltKernel& k) {
    const int64_t opset = ctx.opset;
    const bool logSoftmax = n.kind == Op::LogSoftmax;
    const Shape& x = ins.at(0).shape;
    k.outShapes = {x};
    k.outTypes = {DType::Float};
    int64_t outer = 1, len = 1, inner = 1;
    if (opset < 13) {
        const int64_t axis = normAxis(n, n.attrInt("axis", 1), x.size());
        for (size_t i = 0; i < x.size(); ++i) (static_cast<int64_t>(i) < axis ? outer : len) *= x[i];
    } else {
        const int64_t axis = normAxis(n, n.attrInt("axis", -1), x.size());
        for (size_t i = 0; i < x.size(); ++i) {
            const int64_t a = static_cast<int64_t>(i);
            (a < axis ? outer : a == axis ? len : inner) *= x[i];
        }
    }
    k.fn = [outer, len, inner, logSoftmax](const float* const* in, float* const* o, float*) {
        for (int64_t b = 0; b < outer; ++b)
            for (int64_t j = 0; j < inner; ++j) {
                const float* s = in[0] + b * len * inner + j;
                float* d = o[0] + b * len * inner + j;
                float mx = -INFINITY;
                for (int64_t i = 0; i < len; ++i) mx = std::max(mx, s[i * inner]);
                float sum = 0.f;
                for (int64_t i = 0; i < len; ++i) sum += std::exp(s[i * inner] - mx);
                for (int64_t i = 0; i < len; ++i)
                    d[i * inner] = logSoftmax ? s[i * inner] - mx - std::log(sum) : std::exp(s[i * inner] - mx) / sum;
            }
    };
}

void buildReduce(const Node& n, const std::vector<KInput>& ins, const KernelContext& ctx, BuiltKernel& k) {
    Red kind = Red::Sum;
    switch (n.kind) {
        case Op::ReduceSum:
            kind = Red::Sum;
            break;
        case Op::ReduceMean:
            kind = Red::Mean;
            break;
        case Op::ReduceMax:
            kind = Red::Max;
            break;
        case Op::ReduceMin:
            kind = Red::Min;
            break;
        case Op::ReduceProd:
            kind = Red::Prod;
            break;
        case Op::ReduceL2:
            kind = Red::L2;
            break;
        case Op::ReduceSumSquare:
            kind = Red::SumSquare;
            break;
        case Op::ReduceLogSumExp:
            kind = Red::LogSumExp;
            break;
        default:
            n.fail("is not a reduction");
    }
    bool noop = false;
    reducedAxes(n, ins, ctx.opset, noop);
    if (noop) {
        k.outShapes = {ins[0].shape};
        k.outTypes = {ins[0].type};
        k.view = true;
        const int64_t c = numel(ins[0].shape);
        k.fn = [c](const float* const* in, float* const* o, float*) { std::copy(in[0], in[0] + c, o[0]); };
    } else {
        buildReduceOp(n, ins, ctx.opset, kind, k);
    }
}

}  // namespace korvel::onnx
