#pragma once
// The operators the engine runs, parsed from their ONNX names once when a graph is loaded.
#include <cstdint>
#include <string_view>

namespace korvel::onnx {

enum class Op : uint8_t {
  unknown,
  Abs, Add, And, BatchNormalization, Cast, Ceil, Clip, Concat, Constant, ConstantOfShape, Conv, ConvTranspose, Cos, Div,
  Dropout, Einsum, Elu, Equal, Erf, Exp, Expand, Flatten, Floor, GRU, Gather, Gemm, Greater, GreaterOrEqual, HardSigmoid,
  Identity, LSTM, LeakyRelu, Less, LessOrEqual, Log, LogSoftmax, MatMul, Max, Mean, Min, Mod, Mul, Neg, Not, Or, PRelu, Pad,
  Pow, Range, Reciprocal, ReduceL2, ReduceLogSumExp, ReduceMax, ReduceMean, ReduceMin, ReduceProd, ReduceSum,
  ReduceSumSquare, Relu, Reshape, Round, Selu, Shape, Sigmoid, Sign, Sin, Size, Slice, Softmax, Softplus, Softsign, Split,
  Sqrt, Squeeze, Sub, Sum, Tanh, Tile, Transpose, Unsqueeze, Where, Xor,
  count
};

// Op::unknown for a name the engine does not run.
Op parseOp(std::string_view name);

}  // namespace korvel::onnx
