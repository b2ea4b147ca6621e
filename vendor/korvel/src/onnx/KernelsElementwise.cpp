// Unary and broadcasting elementwise operators.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>

#include "onnx/Activations.h"
#include "onnx/Kernel.h"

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
      if (o == 1) o = d;
      else n.fail("cannot broadcast shapes " + shapeText(s) + " and " + shapeText(out));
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

using UnaryFn = std::function<float(float)>;

bool unaryFunction(const Node& n, const std::vector<KInput>& ins, int64_t opset, UnaryFn& f, DType& outType) {
  const std::string& op = n.op;
  outType = ins.empty() ? DType::Float : ins[0].type;
  if (op == "Relu") f = [](float x) { return x > 0.f ? x : 0.f; };
  else if (op == "LeakyRelu") {
    const float a = n.attrFloat("alpha", 0.01f);
    f = [a](float x) { return x >= 0.f ? x : a * x; };
  } else if (op == "HardSigmoid") {
    const float a = n.attrFloat("alpha", 0.2f), b = n.attrFloat("beta", 0.5f);
    f = [a, b](float x) { return std::clamp(a * x + b, 0.f, 1.f); };
  } else if (op == "Softplus") f = [](float x) { return x > 20.f ? x : std::log1p(std::exp(x)); };
  else if (op == "Softsign") f = [](float x) { return x / (1.f + std::fabs(x)); };
  else if (op == "Elu") {
    const float a = n.attrFloat("alpha", 1.f);
    f = [a](float x) { return x >= 0.f ? x : a * (std::exp(x) - 1.f); };
  } else if (op == "Selu") {
    const float a = n.attrFloat("alpha", 1.67326319217681884765625f), g = n.attrFloat("gamma", 1.05070102214813232421875f);
    f = [a, g](float x) { return x > 0.f ? g * x : g * (a * std::exp(x) - a); };
  } else if (op == "Sqrt") f = [](float x) { return std::sqrt(x); };
  else if (op == "Neg") f = [](float x) { return -x; };
  else if (op == "Abs") f = [](float x) { return std::fabs(x); };
  else if (op == "Exp") f = [](float x) { return std::exp(x); };
  else if (op == "Log") f = [](float x) { return std::log(x); };
  else if (op == "Reciprocal") f = [](float x) { return 1.f / x; };
  else if (op == "Floor") f = [](float x) { return std::floor(x); };
  else if (op == "Ceil") f = [](float x) { return std::ceil(x); };
  else if (op == "Round") f = [](float x) { return std::nearbyint(x); };
  else if (op == "Sign") f = [](float x) { return static_cast<float>((x > 0.f) - (x < 0.f)); };
  else if (op == "Erf") f = [](float x) { return std::erf(x); };
  else if (op == "Sin") f = [](float x) { return std::sin(x); };
  else if (op == "Cos") f = [](float x) { return std::cos(x); };
  else if (op == "Not") {
    f = [](float x) { return x != 0.f ? 0.f : 1.f; };
    outType = DType::Bool;
  } else if (op == "Clip") {
    float lo = -INFINITY, hi = INFINITY;
    if (opset < 11) {
      lo = n.attrFloat("min", lo);
      hi = n.attrFloat("max", hi);
    } else {
      if (ins.size() > 1 && ins[1].present) lo = needConst(n, ins, 1, "min").data.at(0);
      if (ins.size() > 2 && ins[2].present) hi = needConst(n, ins, 2, "max").data.at(0);
    }
    f = [lo, hi](float x) { return std::min(std::max(x, lo), hi); };
  } else if (op == "Cast") {
    using TP = ::onnx::TensorProto;
    const int64_t to = n.attrInt("to", TP::FLOAT);
    if (to == TP::FLOAT || to == TP::DOUBLE || to == TP::FLOAT16) {
      f = [](float x) { return x; };
      outType = DType::Float;
    } else if (to == TP::BOOL) {
      f = [](float x) { return x != 0.f ? 1.f : 0.f; };
      outType = DType::Bool;
    } else if (to == TP::INT64 || to == TP::INT32 || to == TP::INT16 || to == TP::INT8 || to == TP::UINT8) {
      f = [](float x) { return std::trunc(x); };
      outType = DType::Int;
    } else {
      n.fail("cast to element type " + std::to_string(to) + " is not supported");
    }
  } else {
    return false;
  }
  return true;
}

enum class Bin { Add, Sub, Mul, Div, IDiv, Pow, Min, Max, Eq, Gt, Lt, Ge, Le, And, Or, Xor, Mod, FMod, PRelu };

inline float applyBin(Bin b, float x, float y) {
  switch (b) {
    case Bin::Add: return x + y;
    case Bin::Sub: return x - y;
    case Bin::Mul: return x * y;
    case Bin::Div: return x / y;
    case Bin::IDiv: return y == 0.f ? 0.f : std::trunc(x / y);
    case Bin::Pow: return y == 2.f ? x * x : std::pow(x, y);
    case Bin::Min: return std::min(x, y);
    case Bin::Max: return std::max(x, y);
    case Bin::Eq: return x == y ? 1.f : 0.f;
    case Bin::Gt: return x > y ? 1.f : 0.f;
    case Bin::Lt: return x < y ? 1.f : 0.f;
    case Bin::Ge: return x >= y ? 1.f : 0.f;
    case Bin::Le: return x <= y ? 1.f : 0.f;
    case Bin::And: return (x != 0.f && y != 0.f) ? 1.f : 0.f;
    case Bin::Or: return (x != 0.f || y != 0.f) ? 1.f : 0.f;
    case Bin::Xor: return ((x != 0.f) != (y != 0.f)) ? 1.f : 0.f;
    case Bin::FMod: return std::fmod(x, y);
    case Bin::Mod: {
      if (y == 0.f) return 0.f;
      float r = std::fmod(x, y);
      if (r != 0.f && ((r < 0.f) != (y < 0.f))) r += y;
      return r;
    }
    case Bin::PRelu: return x >= 0.f ? x : x * y;
  }
  return 0.f;
}

bool binaryKind(const Node& n, const std::vector<KInput>& ins, Bin& b, DType& outType, bool& variadic) {
  const std::string& op = n.op;
  const DType t0 = ins.empty() ? DType::Float : ins[0].type;
  outType = t0;
  variadic = false;
  if (op == "Add") b = Bin::Add;
  else if (op == "Sub") b = Bin::Sub;
  else if (op == "Mul") b = Bin::Mul;
  else if (op == "Div") b = t0 == DType::Int ? Bin::IDiv : Bin::Div;
  else if (op == "Pow") b = Bin::Pow;
  else if (op == "PRelu") b = Bin::PRelu;
  else if (op == "Mod") b = n.attrInt("fmod", 0) ? Bin::FMod : Bin::Mod;
  else if (op == "Min" || op == "Max" || op == "Sum" || op == "Mean") {
    b = op == "Min" ? Bin::Min : op == "Max" ? Bin::Max : Bin::Add;
    variadic = true;
  } else {
    outType = DType::Bool;
    if (op == "Equal") b = Bin::Eq;
    else if (op == "Greater") b = Bin::Gt;
    else if (op == "Less") b = Bin::Lt;
    else if (op == "GreaterOrEqual") b = Bin::Ge;
    else if (op == "LessOrEqual") b = Bin::Le;
    else if (op == "And") b = Bin::And;
    else if (op == "Or") b = Bin::Or;
    else if (op == "Xor") b = Bin::Xor;
    else return false;
  }
  return true;
}

void buildUnary(const std::vector<KInput>& ins, UnaryFn f, DType t, BuiltKernel& k) {
  k.outShapes = {ins[0].shape};
  k.outTypes = {t};
  const int64_t count = numel(ins[0].shape);
  k.fn = [f = std::move(f), count](const float* const* in, float* const* out, float*) {
    const float* x = in[0];
    float* y = out[0];
    for (int64_t i = 0; i < count; ++i) y[i] = f(x[i]);
  };
}

void buildActivation(const std::vector<KInput>& ins, ActivationFn f, BuiltKernel& k) {
  k.outShapes = {ins[0].shape};
  k.outTypes = {DType::Float};
  const int64_t count = numel(ins[0].shape);
  k.fn = [f, count](const float* const* in, float* const* out, float*) { f(in[0], out[0], count); };
}

// Relu gets a dedicated loop: it sits after most convolutions.
void buildRelu(const std::vector<KInput>& ins, BuiltKernel& k) {
  k.outShapes = {ins[0].shape};
  k.outTypes = {ins[0].type};
  const int64_t count = numel(ins[0].shape);
  k.fn = [count](const float* const* in, float* const* out, float*) {
    for (int64_t i = 0; i < count; ++i) out[0][i] = std::max(in[0][i], 0.f);
  };
}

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

void buildBinary(const Node& n, const std::vector<KInput>& ins, Bin b, DType t, bool variadic, BuiltKernel& k) {
  std::vector<Shape> shapes;
  for (const auto& in : ins)
    if (in.present) shapes.push_back(in.shape);
  if (shapes.empty()) n.fail("has no inputs");
  if (!variadic && shapes.size() != 2) n.fail("needs two inputs");
  const Shape out = broadcastShapes(n, shapes);
  k.outShapes = {out};
  k.outTypes = {t};
  const int64_t count = numel(out);
  const bool mean = n.op == "Mean";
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
      broadcastLoop<2>(out, s2, [&](int64_t o, const std::array<int64_t, 2>& off) { y[o] = applyBin(b, a[off[0]], bb[off[1]]); });
    }
    for (size_t j = 2; j < nIn; ++j) {
      const float* c = in[j];
      broadcastLoop<2>(out, rest[j - 2], [&](int64_t o, const std::array<int64_t, 2>& off) { y[o] = applyBin(b, y[off[0]], c[off[1]]); });
    }
    if (mean)
      for (int64_t i = 0; i < count; ++i) y[i] *= inv;
  };
}

void buildWhere(const Node& n, const std::vector<KInput>& ins, BuiltKernel& k) {
  if (ins.size() != 3) n.fail("needs three inputs");
  const Shape out = broadcastShapes(n, {ins[0].shape, ins[1].shape, ins[2].shape});
  k.outShapes = {out};
  k.outTypes = {ins[1].type};
  std::array<std::vector<int64_t>, 3> st{broadcastStrides(ins[0].shape, out), broadcastStrides(ins[1].shape, out),
                                         broadcastStrides(ins[2].shape, out)};
  k.fn = [out, st](const float* const* in, float* const* outp, float*) {
    const float *c = in[0], *x = in[1], *y = in[2];
    float* o = outp[0];
    broadcastLoop<3>(out, st, [&](int64_t i, const std::array<int64_t, 3>& off) { o[i] = c[off[0]] != 0.f ? x[off[1]] : y[off[2]]; });
  };
}

}  // namespace

bool buildElementwise(const Node& n, const std::vector<KInput>& ins, const KernelContext& ctx, BuiltKernel& k) {
  const int64_t opset = ctx.opset;
  if (n.op == "Identity" || n.op == "Dropout") {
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
    return true;
  }
  if (n.op == "Relu") {
    buildRelu(ins, k);
    return true;
  }
  if (n.op == "Sigmoid" || n.op == "Tanh") {
    if (ins.empty() || !ins[0].present) n.fail("missing input");
    buildActivation(ins, n.op == "Sigmoid" ? activations().sigmoid : activations().tanh, k);
    return true;
  }
  if (n.op == "Where") {
    buildWhere(n, ins, k);
    return true;
  }
  UnaryFn f;
  DType t;
  if (unaryFunction(n, ins, opset, f, t)) {
    if (ins.empty() || !ins[0].present) n.fail("missing input");
    buildUnary(ins, std::move(f), t, k);
    return true;
  }
  Bin b;
  bool variadic;
  if (binaryKind(n, ins, b, t, variadic)) {
    buildBinary(n, ins, b, t, variadic, k);
    return true;
  }
  return false;
}

}  // namespace korvel::onnx
