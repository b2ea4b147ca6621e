// Unary and broadcasting elementwise operators.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <string>

#include "onnx/Activations.h"
#include "onnx/Kernel.h"
#include "onnx/OpTable.h"

namespace korvel::onnx {
namespace {

Shape broadcastShapes(const Node& n, const std::vector<Shape>& shapes) {
    size_t rank = 0;
    for (const auto& s : shapes) rank = std::max(rank, s.size());
    Shape out(rank, 1);
    for (const auto& s : shapes) {
        for (size_t i = 0; i < s.size(); ++i) {
            int64_t& o = out[rank - s.size() + i];
            const int64_t d = s[i];
            if (d == o || d == 1) continue;
            if (o == 1)
                o = d;
            else
                n.fail("cannot broadcast shapes " + shapeText(s) + " and " + shapeText(out));
        }
    }
    return out;
}

// Strides of `in` read as a tensor of shape `out` (0 along broadcast axes).
std::vector<int64_t> broadcastStrides(const Shape& in, const Shape& out) {
    std::vector<int64_t> st(out.size(), 0);
    const auto inSt = stridesOf(in);
    const size_t off = out.size() - in.size();
    for (size_t i = 0; i < in.size(); ++i) st[off + i] = in[i] == 1 ? 0 : inSt[i];
    return st;
}

// Calls f(outIndex, offsets) for every output element; the innermost axis runs as a tight loop.
template <size_t N, class F>
void broadcastLoop(const Shape& out, const std::array<std::vector<int64_t>, N>& st, F&& f) {
    const int64_t total = numel(out);
    if (total == 0) return;
    if (out.empty()) {
        std::array<int64_t, N> offs{};
        f(0, offs);
        return;
    }
    const size_t r = out.size();
    const int64_t inner = out[r - 1];
    std::array<int64_t, N> innerSt{};
    for (size_t k = 0; k < N; ++k) innerSt[k] = st[k][r - 1];
    std::array<int64_t, kMaxRank> idx{};
    std::array<int64_t, N> base{};
    for (int64_t o = 0; o < total; o += inner) {
        std::array<int64_t, N> offs = base;
        for (int64_t i = 0; i < inner; ++i) {
            f(o + i, offs);
            for (size_t k = 0; k < N; ++k) offs[k] += innerSt[k];
        }
        for (int a = static_cast<int>(r) - 2; a >= 0; --a) {
            if (++idx[a] < out[a]) {
                for (size_t k = 0; k < N; ++k) base[k] += st[k][a];
                break;
            }
            for (size_t k = 0; k < N; ++k) base[k] -= st[k][a] * (out[a] - 1);
            idx[a] = 0;
        }
    }
}

// Unary operators run as one plain loop each over the whole buffer (vectorised where the function
// allows), with up to two parameters from the node.
struct UnaryParams {
    float a = 0.f, b = 0.f;
};
using UnaryLoop = void (*)(const float* x, float* y, int64_t count, UnaryParams p);

template <float (*F)(float, UnaryParams)>
void unaryLoop(const float* x, float* y, int64_t count, UnaryParams p) {
    for (int64_t i = 0; i < count; ++i) y[i] = F(x[i], p);
}

float leakyRelu(float x, UnaryParams p) { return x >= 0.f ? x : p.a * x; }
float hardSigmoid(float x, UnaryParams p) { return std::clamp(p.a * x + p.b, 0.f, 1.f); }
float softplus(float x, UnaryParams) { return x > 20.f ? x : std::log1p(std::exp(x)); }
float softsign(float x, UnaryParams) { return x / (1.f + std::fabs(x)); }
float elu(float x, UnaryParams p) { return x >= 0.f ? x : p.a * (std::exp(x) - 1.f); }
float selu(float x, UnaryParams p) { return x > 0.f ? p.b * x : p.b * (p.a * std::exp(x) - p.a); }
float sqrtOf(float x, UnaryParams) { return std::sqrt(x); }
float neg(float x, UnaryParams) { return -x; }
float absOf(float x, UnaryParams) { return std::fabs(x); }
float expOf(float x, UnaryParams) { return std::exp(x); }
float logOf(float x, UnaryParams) { return std::log(x); }
float reciprocal(float x, UnaryParams) { return 1.f / x; }
float floorOf(float x, UnaryParams) { return std::floor(x); }
float ceilOf(float x, UnaryParams) { return std::ceil(x); }
float roundOf(float x, UnaryParams) { return std::nearbyint(x); }
float sign(float x, UnaryParams) { return static_cast<float>((x > 0.f) - (x < 0.f)); }
float erfOf(float x, UnaryParams) { return std::erf(x); }
float sinOf(float x, UnaryParams) { return std::sin(x); }
float cosOf(float x, UnaryParams) { return std::cos(x); }
float logicalNot(float x, UnaryParams) { return x != 0.f ? 0.f : 1.f; }
float clip(float x, UnaryParams p) { return std::min(std::max(x, p.a), p.b); }
float same(float x, UnaryParams) { return x; }
float toBool(float x, UnaryParams) { return x != 0.f ? 1.f : 0.f; }
float toInt(float x, UnaryParams) { return std::trunc(x); }

// The loop, parameters and result type of a unary node.
UnaryLoop unaryLoopOf(const Node& n, const std::vector<KInput>& ins, int64_t opset, UnaryParams& p, DType& outType) {
    outType = ins.empty() ? DType::Float : ins[0].type;
    switch (n.kind) {
        case Op::LeakyRelu:
            p.a = n.attrFloat("alpha", 0.01f);
            return unaryLoop<leakyRelu>;
        case Op::HardSigmoid:
            p = {n.attrFloat("alpha", 0.2f), n.attrFloat("beta", 0.5f)};
            return unaryLoop<hardSigmoid>;
        case Op::Softplus:
            return unaryLoop<softplus>;
        case Op::Softsign:
            return unaryLoop<softsign>;
        case Op::Elu:
            p.a = n.attrFloat("alpha", 1.f);
            return unaryLoop<elu>;
        case Op::Selu:
            p = {n.attrFloat("alpha", 1.67326319217681884765625f), n.attrFloat("gamma", 1.05070102214813232421875f)};
            return unaryLoop<selu>;
        case Op::Sqrt:
            return unaryLoop<sqrtOf>;
        case Op::Neg:
            return unaryLoop<neg>;
        case Op::Abs:
            return unaryLoop<absOf>;
        case Op::Exp:
            return unaryLoop<expOf>;
        case Op::Log:
            return unaryLoop<logOf>;
        case Op::Reciprocal:
            return unaryLoop<reciprocal>;
        case Op::Floor:
            return unaryLoop<floorOf>;
        case Op::Ceil:
            return unaryLoop<ceilOf>;
        case Op::Round:
            return unaryLoop<roundOf>;
        case Op::Sign:
            return unaryLoop<sign>;
        case Op::Erf:
            return unaryLoop<erfOf>;
        case Op::Sin:
            return unaryLoop<sinOf>;
        case Op::Cos:
            return unaryLoop<cosOf>;
        case Op::Not:
            outType = DType::Bool;
            return unaryLoop<logicalNot>;
        case Op::Clip:
            p = {-INFINITY, INFINITY};
            if (opset < 11) {
                p = {n.attrFloat("min", p.a), n.attrFloat("max", p.b)};
            } else {
                if (ins.size() > 1 && ins[1].present) p.a = needConst(n, ins, 1, "min").data.at(0);
                if (ins.size() > 2 && ins[2].present) p.b = needConst(n, ins, 2, "max").data.at(0);
            }
            return unaryLoop<clip>;
        case Op::Cast: {
            using TP = ::onnx::TensorProto;
            const int64_t to = n.attrInt("to", TP::FLOAT);
            if (to == TP::FLOAT || to == TP::DOUBLE || to == TP::FLOAT16) {
                outType = DType::Float;
                return unaryLoop<same>;
            }
            if (to == TP::BOOL) {
                outType = DType::Bool;
                return unaryLoop<toBool>;
            }
            if (to == TP::INT64 || to == TP::INT32 || to == TP::INT16 || to == TP::INT8 || to == TP::UINT8) {
                outType = DType::Int;
                return unaryLoop<toInt>;
            }
            n.fail("cast to element type " + std::to_string(to) + " is not supported");
        }
        default:
            n.fail("is not a unary operator");
    }
}

enum class Bin { Add, Sub, Mul, Div, IDiv, Pow, Min, Max, Eq, Gt, Lt, Ge, Le, And, Or, Xor, Mod, FMod, PRelu };

inline float applyBin(Bin b, float x, float y) {
    switch (b) {
        case Bin::Add:
            return x + y;
        case Bin::Sub:
            return x - y;
        case Bin::Mul:
            return x * y;
        case Bin::Div:
            return x / y;
        case Bin::IDiv:
            return y == 0.f ? 0.f : std::trunc(x / y);
        case Bin::Pow:
            return y == 2.f ? x * x : std::pow(x, y);
        case Bin::Min:
            return std::min(x, y);
        case Bin::Max:
            return std::max(x, y);
        case Bin::Eq:
            return x == y ? 1.f : 0.f;
        case Bin::Gt:
            return x > y ? 1.f : 0.f;
        case Bin::Lt:
            return x < y ? 1.f : 0.f;
        case Bin::Ge:
            return x >= y ? 1.f : 0.f;
        case Bin::Le:
            return x <= y ? 1.f : 0.f;
        case Bin::And:
            return (x != 0.f && y != 0.f) ? 1.f : 0.f;
        case Bin::Or:
            return (x != 0.f || y != 0.f) ? 1.f : 0.f;
        case Bin::Xor:
            return ((x != 0.f) != (y != 0.f)) ? 1.f : 0.f;
        case Bin::FMod:
            return std::fmod(x, y);
        case Bin::Mod: {
            if (y == 0.f) return 0.f;
            float r = std::fmod(x, y);
            if (r != 0.f && ((r < 0.f) != (y < 0.f))) r += y;
            return r;
        }
        case Bin::PRelu:
            return x >= 0.f ? x : x * y;
    }
    return 0.f;
}

void binaryKind(const Node& n, const std::vector<KInput>& ins, Bin& b, DType& outType, bool& variadic) {
    const DType t0 = ins.empty() ? DType::Float : ins[0].type;
    outType = t0;
    variadic = false;
    switch (n.kind) {
        case Op::Add:
            b = Bin::Add;
            return;
        case Op::Sub:
            b = Bin::Sub;
            return;
        case Op::Mul:
            b = Bin::Mul;
            return;
        case Op::Div:
            b = t0 == DType::Int ? Bin::IDiv : Bin::Div;
            return;
        case Op::Pow:
            b = Bin::Pow;
            return;
        case Op::PRelu:
            b = Bin::PRelu;
            return;
        case Op::Mod:
            b = n.attrInt("fmod", 0) ? Bin::FMod : Bin::Mod;
            return;
        case Op::Min:
            b = Bin::Min;
            variadic = true;
            return;
        case Op::Max:
            b = Bin::Max;
            variadic = true;
            return;
        case Op::Sum:
        case Op::Mean:
            b = Bin::Add;
            variadic = true;
            return;
        default:
            break;
    }
    outType = DType::Bool;
    switch (n.kind) {
        case Op::Equal:
            b = Bin::Eq;
            return;
        case Op::Greater:
            b = Bin::Gt;
            return;
        case Op::Less:
            b = Bin::Lt;
            return;
        case Op::GreaterOrEqual:
            b = Bin::Ge;
            return;
        case Op::LessOrEqual:
            b = Bin::Le;
            return;
        case Op::And:
            b = Bin::And;
            return;
        case Op::Or:
            b = Bin::Or;
            return;
        case Op::Xor:
            b = Bin::Xor;
            return;
        default:
            n.fail("is not a binary operator");
    }
}

}  // namespace

void buildUnary(const Node& n, const std::vector<KInput>& ins, const KernelContext& ctx, BuiltKernel& k) {
    if (ins.empty() || !ins[0].present) n.fail("missing input");
    UnaryParams p;
    DType t;
    const UnaryLoop loop = unaryLoopOf(n, ins, ctx.opset, p, t);
    k.outShapes = {ins[0].shape};
    k.outTypes = {t};
    const int64_t count = numel(ins[0].shape);
    k.fn = [loop, p, count](const float* const* in, float* const* out, float*) { loop(in[0], out[0], count, p); };
}

void buildActivation(const Node& n, const std::vector<KInput>& ins, const KernelContext&, BuiltKernel& k) {
    if (ins.empty() || !ins[0].present) n.fail("missing input");
    const ActivationFn f = n.kind == Op::Sigmoid ? activations().sigmoid : activations().tanh;
    k.outShapes = {ins[0].shape};
    k.outTypes = {DType::Float};
    const int64_t count = numel(ins[0].shape);
    k.fn = [f, count](const float* const* in, float* const* out, float*) { f(in[0], out[0], count); };
}

// Relu gets a dedicated loop: it sits after most convolutions.
void buildRelu(const Node&, const std::vector<KInput>& ins, const KernelContext&, BuiltKernel& k) {
    k.outShapes = {ins.at(0).shape};
    k.outTypes = {ins[0].type};
    const int64_t count = numel(ins[0].shape);
    k.fn = [count](const float* const* in, float* const* out, float*) {
        for (int64_t i = 0; i < count; ++i) out[0][i] = std::max(in[0][i], 0.f);
    };
}

void buildIdentity(const Node& n, const std::vector<KInput>& ins, const KernelContext&, BuiltKernel& k) {
    k.outShapes = {ins.at(0).shape};
    k.outTypes = {ins[0].type};
    const int64_t count = numel(ins[0].shape);
    k.view = true;
    k.fn = [count](const float* const* in, float* const* out, float*) {
        if (out[0] != in[0]) std::memcpy(out[0], in[0], sizeof(float) * count);
    };
    if (n.outputs.size() > 1) {  // Dropout's mask
        k.outShapes.push_back(ins[0].shape);
        k.outTypes.push_back(DType::Bool);
        auto copy = k.fn;
        k.fn = [copy, count](const float* const* in, float* const* out, float* s) {
            copy(in, out, s);
            if (out[1]) std::fill(out[1], out[1] + count, 1.f);
        };
    }
}

namespace {

// The common arithmetic gets loops of its own, free of the per-element switch, so they vectorise.
void sameShapeLoop(Bin b, const float* x, const float* z, float* y, int64_t n) {
    switch (b) {
        case Bin::Add:
            for (int64_t i = 0; i < n; ++i) y[i] = x[i] + z[i];
            break;
        case Bin::Sub:
            for (int64_t i = 0; i < n; ++i) y[i] = x[i] - z[i];
            break;
        case Bin::Mul:
            for (int64_t i = 0; i < n; ++i) y[i] = x[i] * z[i];
            break;
        case Bin::Div:
            for (int64_t i = 0; i < n; ++i) y[i] = x[i] / z[i];
            break;
        default:
            for (int64_t i = 0; i < n; ++i) y[i] = applyBin(b, x[i], z[i]);
    }
}

}  // namespace

void buildBinary(const Node& n, const std::vector<KInput>& ins, const KernelContext&, BuiltKernel& k) {
    Bin b;
    DType t;
    bool variadic;
    binaryKind(n, ins, b, t, variadic);
    std::vector<Shape> shapes;
    for (const auto& in : ins)
        if (in.present) shapes.push_back(in.shape);
    if (shapes.empty()) n.fail("has no inputs");
    if (!variadic && shapes.size() != 2) n.fail("needs two inputs");
    const Shape out = broadcastShapes(n, shapes);
    k.outShapes = {out};
    k.outTypes = {t};
    const int64_t count = numel(out);
    const bool mean = n.kind == Op::Mean;
    const float inv = 1.f / static_cast<float>(shapes.size());
    std::vector<std::vector<int64_t>> st;
    for (const auto& s : shapes) st.push_back(broadcastStrides(s, out));
    const auto outSt = stridesOf(out);
    // Stride tables are built here: the kernel itself must not allocate.
    std::array<std::vector<int64_t>, 1> s1{st[0]};
    std::array<std::vector<int64_t>, 2> s2{st[0], st.size() > 1 ? st[1] : st[0]};
    std::vector<std::array<std::vector<int64_t>, 2>> rest;
    for (size_t j = 2; j < st.size(); ++j) rest.push_back({outSt, st[j]});
    // Operands with as many elements as the result differ from it by leading 1s only.
    const bool same = shapes.size() >= 2 && numel(shapes[0]) == count && numel(shapes[1]) == count;
    const size_t nIn = shapes.size();
    k.fn = [=](const float* const* in, float* const* outp, float*) {
        float* y = outp[0];
        if (nIn == 1) {
            broadcastLoop<1>(out, s1, [&](int64_t o, const std::array<int64_t, 1>& off) { y[o] = in[0][off[0]]; });
            return;
        }
        const float* a = in[0];
        const float* bb = in[1];
        if (same) {
            sameShapeLoop(b, a, bb, y, count);
        } else {
            broadcastLoop<2>(out, s2, [&](int64_t o, const std::array<int64_t, 2>& off) {
                y[o] = applyBin(b, a[off[0]], bb[off[1]]);
            });
        }
        for (size_t j = 2; j < nIn; ++j) {
            const float* c = in[j];
            broadcastLoop<2>(out, rest[j - 2], [&](int64_t o, const std::array<int64_t, 2>& off) {
                y[o] = applyBin(b, y[off[0]], c[off[1]]);
            });
        }
        if (mean)
            for (int64_t i = 0; i < count; ++i) y[i] *= inv;
    };
}

void buildWhere(const Node& n, const std::vector<KInput>& ins, const KernelContext&, BuiltKernel& k) {
    if (ins.size() != 3) n.fail("needs three inputs");
    const Shape out = broadcastShapes(n, {ins[0].shape, ins[1].shape, ins[2].shape});
    k.outShapes = {out};
    k.outTypes = {ins[1].type};
    std::array<std::vector<int64_t>, 3> st{broadcastStrides(ins[0].shape, out), broadcastStrides(ins[1].shape, out),
                                           broadcastStrides(ins[2].shape, out)};
    k.fn = [out, st](const float* const* in, float* const* outp, float*) {
        const float *c = in[0], *x = in[1], *y = in[2];
        float* o = outp[0];
        broadcastLoop<3>(out, st, [&](int64_t i, const std::array<int64_t, 3>& off) {
            o[i] = c[off[0]] != 0.f ? x[off[1]] : y[off[2]];
        });
    };
}

}  // namespace korvel::onnx
