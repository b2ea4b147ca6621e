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

Shape broadcast_shapes(const Node& n, const std::vector<Shape>& shapes) {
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
                n.fail("cannot broadcast shapes " + shape_text(s) + " and " + shape_text(out));
        }
    }
    return out;
}

// Strides of `in` read as a tensor of shape `out` (0 along broadcast axes).
std::vector<int64_t> broadcast_strides(const Shape& in, const Shape& out) {
    std::vector<int64_t> st(out.size(), 0);
    const auto in_st = strides_of(in);
    const size_t off = out.size() - in.size();
    for (size_t i = 0; i < in.size(); ++i) st[off + i] = in[i] == 1 ? 0 : in_st[i];
    return st;
}

// Calls f(outIndex, offsets) for every output element; the innermost axis runs as a tight loop.
template <size_t n, class F>
void broadcast_loop(const Shape& out, const std::array<std::vector<int64_t>, n>& st, F&& f) {
    const int64_t total = numel(out);
    if (total == 0) return;
    if (out.empty()) {
        std::array<int64_t, n> offs{};
        f(0, offs);
        return;
    }
    const size_t r = out.size();
    const int64_t inner = out[r - 1];
    std::array<int64_t, n> inner_st{};
    for (size_t k = 0; k < n; ++k) inner_st[k] = st[k][r - 1];
    std::array<int64_t, max_rank> idx{};
    std::array<int64_t, n> base{};
    for (int64_t o = 0; o < total; o += inner) {
        std::array<int64_t, n> offs = base;
        for (int64_t i = 0; i < inner; ++i) {
            f(o + i, offs);
            for (size_t k = 0; k < n; ++k) offs[k] += inner_st[k];
        }
        for (int a = static_cast<int>(r) - 2; a >= 0; --a) {
            if (++idx[a] < out[a]) {
                for (size_t k = 0; k < n; ++k) base[k] += st[k][a];
                break;
            }
            for (size_t k = 0; k < n; ++k) base[k] -= st[k][a] * (out[a] - 1);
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

template <float (*f)(float, UnaryParams)>
void unary_loop(const float* x, float* y, int64_t count, UnaryParams p) {
    for (int64_t i = 0; i < count; ++i) y[i] = f(x[i], p);
}

float leaky_relu(float x, UnaryParams p) { return x >= 0.f ? x : p.a * x; }
float hard_sigmoid(float x, UnaryParams p) { return std::clamp(p.a * x + p.b, 0.f, 1.f); }
float softplus(float x, UnaryParams) { return x > 20.f ? x : std::log1p(std::exp(x)); }
float softsign(float x, UnaryParams) { return x / (1.f + std::fabs(x)); }
float elu(float x, UnaryParams p) { return x >= 0.f ? x : p.a * (std::exp(x) - 1.f); }
float selu(float x, UnaryParams p) { return x > 0.f ? p.b * x : p.b * (p.a * std::exp(x) - p.a); }
float sqrt_of(float x, UnaryParams) { return std::sqrt(x); }
float neg(float x, UnaryParams) { return -x; }
float abs_of(float x, UnaryParams) { return std::fabs(x); }
float exp_of(float x, UnaryParams) { return std::exp(x); }
float log_of(float x, UnaryParams) { return std::log(x); }
float reciprocal(float x, UnaryParams) { return 1.f / x; }
float floor_of(float x, UnaryParams) { return std::floor(x); }
float ceil_of(float x, UnaryParams) { return std::ceil(x); }
float round_of(float x, UnaryParams) { return std::nearbyint(x); }
float sign(float x, UnaryParams) { return static_cast<float>((x > 0.f) - (x < 0.f)); }
float erf_of(float x, UnaryParams) { return std::erf(x); }
float sin_of(float x, UnaryParams) { return std::sin(x); }
float cos_of(float x, UnaryParams) { return std::cos(x); }
float logical_not(float x, UnaryParams) { return x != 0.f ? 0.f : 1.f; }
float clip(float x, UnaryParams p) { return std::min(std::max(x, p.a), p.b); }
float same(float x, UnaryParams) { return x; }
float to_bool(float x, UnaryParams) { return x != 0.f ? 1.f : 0.f; }
float to_int(float x, UnaryParams) { return std::trunc(x); }

// The loop, parameters and result type of a unary node.
UnaryLoop unary_loop_of(const Node& n, const std::vector<KInput>& ins, int64_t opset, UnaryParams& p, DType& out_type) {
    out_type = ins.empty() ? DType::floating : ins[0].type;
    switch (n.kind) {
        case Op::leaky_relu:
            p.a = n.attr_float("alpha", 0.01f);
            return unary_loop<leaky_relu>;
        case Op::hard_sigmoid:
            p = {n.attr_float("alpha", 0.2f), n.attr_float("beta", 0.5f)};
            return unary_loop<hard_sigmoid>;
        case Op::softplus:
            return unary_loop<softplus>;
        case Op::softsign:
            return unary_loop<softsign>;
        case Op::elu:
            p.a = n.attr_float("alpha", 1.f);
            return unary_loop<elu>;
        case Op::selu:
            p = {n.attr_float("alpha", 1.67326319217681884765625f), n.attr_float("gamma", 1.05070102214813232421875f)};
            return unary_loop<selu>;
        case Op::sqrt:
            return unary_loop<sqrt_of>;
        case Op::neg:
            return unary_loop<neg>;
        case Op::abs:
            return unary_loop<abs_of>;
        case Op::exp:
            return unary_loop<exp_of>;
        case Op::log:
            return unary_loop<log_of>;
        case Op::reciprocal:
            return unary_loop<reciprocal>;
        case Op::floor:
            return unary_loop<floor_of>;
        case Op::ceil:
            return unary_loop<ceil_of>;
        case Op::round:
            return unary_loop<round_of>;
        case Op::sign:
            return unary_loop<sign>;
        case Op::erf:
            return unary_loop<erf_of>;
        case Op::sin:
            return unary_loop<sin_of>;
        case Op::cos:
            return unary_loop<cos_of>;
        case Op::logical_not:
            out_type = DType::boolean;
            return unary_loop<logical_not>;
        case Op::clip:
            p = {-INFINITY, INFINITY};
            if (opset < 11) {
                p = {n.attr_float("min", p.a), n.attr_float("max", p.b)};
            } else {
                if (ins.size() > 1 && ins[1].present) p.a = need_const(n, ins, 1, "min").data.at(0);
                if (ins.size() > 2 && ins[2].present) p.b = need_const(n, ins, 2, "max").data.at(0);
            }
            return unary_loop<clip>;
        case Op::cast: {
            using TP = ::onnx::TensorProto;
            const int64_t to = n.attr_int("to", TP::FLOAT);
            if (to == TP::FLOAT || to == TP::DOUBLE || to == TP::FLOAT16) {
                out_type = DType::floating;
                return unary_loop<same>;
            }
            if (to == TP::BOOL) {
                out_type = DType::boolean;
                return unary_loop<to_bool>;
            }
            if (to == TP::INT64 || to == TP::INT32 || to == TP::INT16 || to == TP::INT8 || to == TP::UINT8) {
                out_type = DType::integer;
                return unary_loop<to_int>;
            }
            n.fail("cast to element type " + std::to_string(to) + " is not supported");
        }
        default:
            n.fail("is not a unary operator");
    }
}

enum class Bin {
    add,
    sub,
    mul,
    div,
    idiv,
    pow,
    min,
    max,
    eq,
    gt,
    lt,
    ge,
    le,
    logical_and,
    logical_or,
    logical_xor,
    mod,
    fmod,
    prelu
};

inline float apply_bin(Bin b, float x, float y) {
    switch (b) {
        case Bin::add:
            return x + y;
        case Bin::sub:
            return x - y;
        case Bin::mul:
            return x * y;
        case Bin::div:
            return x / y;
        case Bin::idiv:
            return y == 0.f ? 0.f : std::trunc(x / y);
        case Bin::pow:
            return y == 2.f ? x * x : std::pow(x, y);
        case Bin::min:
            return std::min(x, y);
        case Bin::max:
            return std::max(x, y);
        case Bin::eq:
            return x == y ? 1.f : 0.f;
        case Bin::gt:
            return x > y ? 1.f : 0.f;
        case Bin::lt:
            return x < y ? 1.f : 0.f;
        case Bin::ge:
            return x >= y ? 1.f : 0.f;
        case Bin::le:
            return x <= y ? 1.f : 0.f;
        case Bin::logical_and:
            return (x != 0.f && y != 0.f) ? 1.f : 0.f;
        case Bin::logical_or:
            return (x != 0.f || y != 0.f) ? 1.f : 0.f;
        case Bin::logical_xor:
            return ((x != 0.f) != (y != 0.f)) ? 1.f : 0.f;
        case Bin::fmod:
            return std::fmod(x, y);
        case Bin::mod: {
            if (y == 0.f) return 0.f;
            float r = std::fmod(x, y);
            if (r != 0.f && ((r < 0.f) != (y < 0.f))) r += y;
            return r;
        }
        case Bin::prelu:
            return x >= 0.f ? x : x * y;
    }
    return 0.f;
}

void binary_kind(const Node& n, const std::vector<KInput>& ins, Bin& b, DType& out_type, bool& variadic) {
    const DType t0 = ins.empty() ? DType::floating : ins[0].type;
    out_type = t0;
    variadic = false;
    switch (n.kind) {
        case Op::add:
            b = Bin::add;
            return;
        case Op::sub:
            b = Bin::sub;
            return;
        case Op::mul:
            b = Bin::mul;
            return;
        case Op::div:
            b = t0 == DType::integer ? Bin::idiv : Bin::div;
            return;
        case Op::pow:
            b = Bin::pow;
            return;
        case Op::prelu:
            b = Bin::prelu;
            return;
        case Op::mod:
            b = n.attr_int("fmod", 0) ? Bin::fmod : Bin::mod;
            return;
        case Op::min:
            b = Bin::min;
            variadic = true;
            return;
        case Op::max:
            b = Bin::max;
            variadic = true;
            return;
        case Op::sum:
        case Op::mean:
            b = Bin::add;
            variadic = true;
            return;
        default:
            break;
    }
    out_type = DType::boolean;
    switch (n.kind) {
        case Op::equal:
            b = Bin::eq;
            return;
        case Op::greater:
            b = Bin::gt;
            return;
        case Op::less:
            b = Bin::lt;
            return;
        case Op::greater_or_equal:
            b = Bin::ge;
            return;
        case Op::less_or_equal:
            b = Bin::le;
            return;
        case Op::logical_and:
            b = Bin::logical_and;
            return;
        case Op::logical_or:
            b = Bin::logical_or;
            return;
        case Op::logical_xor:
            b = Bin::logical_xor;
            return;
        default:
            n.fail("is not a binary operator");
    }
}

}  // namespace

void build_unary(const Node& n, const std::vector<KInput>& ins, const KernelContext& ctx, BuiltKernel& k) {
    if (ins.empty() || !ins[0].present) n.fail("missing input");
    UnaryParams p;
    DType t;
    const UnaryLoop loop = unary_loop_of(n, ins, ctx.opset, p, t);
    k.out_shapes = {ins[0].shape};
    k.out_types = {t};
    const int64_t count = numel(ins[0].shape);
    k.fn = [loop, p, count](const float* const* in, float* const* out, float*) { loop(in[0], out[0], count, p); };
}

void build_activation(const Node& n, const std::vector<KInput>& ins, const KernelContext&, BuiltKernel& k) {
    if (ins.empty() || !ins[0].present) n.fail("missing input");
    const ActivationFn f = n.kind == Op::sigmoid ? activations().sigmoid : activations().tanh;
    k.out_shapes = {ins[0].shape};
    k.out_types = {DType::floating};
    const int64_t count = numel(ins[0].shape);
    k.fn = [f, count](const float* const* in, float* const* out, float*) { f(in[0], out[0], count); };
}

// Relu gets a dedicated loop: it sits after most convolutions.
void build_relu(const Node&, const std::vector<KInput>& ins, const KernelContext&, BuiltKernel& k) {
    k.out_shapes = {ins.at(0).shape};
    k.out_types = {ins[0].type};
    const int64_t count = numel(ins[0].shape);
    k.fn = [count](const float* const* in, float* const* out, float*) {
        for (int64_t i = 0; i < count; ++i) out[0][i] = std::max(in[0][i], 0.f);
    };
}

void build_identity(const Node& n, const std::vector<KInput>& ins, const KernelContext&, BuiltKernel& k) {
    k.out_shapes = {ins.at(0).shape};
    k.out_types = {ins[0].type};
    const int64_t count = numel(ins[0].shape);
    k.view = true;
    k.fn = [count](const float* const* in, float* const* out, float*) {
        if (out[0] != in[0]) std::memcpy(out[0], in[0], sizeof(float) * count);
    };
    if (n.outputs.size() > 1) {  // Dropout's mask
        k.out_shapes.push_back(ins[0].shape);
        k.out_types.push_back(DType::boolean);
        auto copy = k.fn;
        k.fn = [copy, count](const float* const* in, float* const* out, float* s) {
            copy(in, out, s);
            if (out[1]) std::fill(out[1], out[1] + count, 1.f);
        };
    }
}

namespace {

// The common arithmetic gets loops of its own, free of the per-element switch, so they vectorise.
void same_shape_loop(Bin b, const float* x, const float* z, float* y, int64_t n) {
    switch (b) {
        case Bin::add:
            for (int64_t i = 0; i < n; ++i) y[i] = x[i] + z[i];
            break;
        case Bin::sub:
            for (int64_t i = 0; i < n; ++i) y[i] = x[i] - z[i];
            break;
        case Bin::mul:
            for (int64_t i = 0; i < n; ++i) y[i] = x[i] * z[i];
            break;
        case Bin::div:
            for (int64_t i = 0; i < n; ++i) y[i] = x[i] / z[i];
            break;
        default:
            for (int64_t i = 0; i < n; ++i) y[i] = apply_bin(b, x[i], z[i]);
    }
}

}  // namespace

void build_binary(const Node& n, const std::vector<KInput>& ins, const KernelContext&, BuiltKernel& k) {
    Bin b;
    DType t;
    bool variadic;
    binary_kind(n, ins, b, t, variadic);
    std::vector<Shape> shapes;
    for (const auto& in : ins)
        if (in.present) shapes.push_back(in.shape);
    if (shapes.empty()) n.fail("has no inputs");
    if (!variadic && shapes.size() != 2) n.fail("needs two inputs");
    const Shape out = broadcast_shapes(n, shapes);
    k.out_shapes = {out};
    k.out_types = {t};
    const int64_t count = numel(out);
    const bool mean = n.kind == Op::mean;
    const float inv = 1.f / static_cast<float>(shapes.size());
    std::vector<std::vector<int64_t>> st;
    for (const auto& s : shapes) st.push_back(broadcast_strides(s, out));
    const auto out_st = strides_of(out);
    // Stride tables are built here: the kernel itself must not allocate.
    std::array<std::vector<int64_t>, 1> s1{st[0]};
    std::array<std::vector<int64_t>, 2> s2{st[0], st.size() > 1 ? st[1] : st[0]};
    std::vector<std::array<std::vector<int64_t>, 2>> rest;
    for (size_t j = 2; j < st.size(); ++j) rest.push_back({out_st, st[j]});
    // Operands with as many elements as the result differ from it by leading 1s only.
    const bool same = shapes.size() >= 2 && numel(shapes[0]) == count && numel(shapes[1]) == count;
    const size_t n_in = shapes.size();
    k.fn = [=](const float* const* in, float* const* outp, float*) {
        float* y = outp[0];
        if (n_in == 1) {
            broadcast_loop<1>(out, s1, [&](int64_t o, const std::array<int64_t, 1>& off) { y[o] = in[0][off[0]]; });
            return;
        }
        const float* a = in[0];
        const float* bb = in[1];
        if (same) {
            same_shape_loop(b, a, bb, y, count);
        } else {
            broadcast_loop<2>(out, s2, [&](int64_t o, const std::array<int64_t, 2>& off) {
                y[o] = apply_bin(b, a[off[0]], bb[off[1]]);
            });
        }
        for (size_t j = 2; j < n_in; ++j) {
            const float* c = in[j];
            broadcast_loop<2>(out, rest[j - 2], [&](int64_t o, const std::array<int64_t, 2>& off) {
                y[o] = apply_bin(b, y[off[0]], c[off[1]]);
            });
        }
        if (mean)
            for (int64_t i = 0; i < count; ++i) y[i] *= inv;
    };
}

void build_where(const Node& n, const std::vector<KInput>& ins, const KernelContext&, BuiltKernel& k) {
    if (ins.size() != 3) n.fail("needs three inputs");
    const Shape out = broadcast_shapes(n, {ins[0].shape, ins[1].shape, ins[2].shape});
    k.out_shapes = {out};
    k.out_types = {ins[1].type};
    std::array<std::vector<int64_t>, 3> st{broadcast_strides(ins[0].shape, out), broadcast_strides(ins[1].shape, out),
                                           broadcast_strides(ins[2].shape, out)};
    k.fn = [out, st](const float* const* in, float* const* outp, float*) {
        const float *c = in[0], *x = in[1], *y = in[2];
        float* o = outp[0];
        broadcast_loop<3>(out, st, [&](int64_t i, const std::array<int64_t, 3>& off) {
            o[i] = c[off[0]] != 0.f ? x[off[1]] : y[off[2]];
        });
    };
}

}  // namespace korvel::onnx
