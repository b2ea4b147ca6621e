#include "onnx/OpTable.h"

#include <algorithm>
#include <iterator>

namespace korvel::onnx {
namespace {

// In the order of Op. zeroPreserving: the operators that map all-zero frames to all-zero frames.
constexpr OpRow kRows[] = {
    {Op::unknown, "", nullptr, StreamRule::framewise, false, false},
    {Op::Abs, "Abs", buildUnary, StreamRule::framewise, true, false},
    {Op::Add, "Add", buildBinary, StreamRule::framewise, false, false},
    {Op::And, "And", buildBinary, StreamRule::framewise, false, false},
    {Op::BatchNormalization, "BatchNormalization", buildBatchNorm, StreamRule::channels, false, false},
    {Op::Cast, "Cast", buildUnary, StreamRule::framewise, false, false},
    {Op::Ceil, "Ceil", buildUnary, StreamRule::framewise, false, false},
    {Op::Clip, "Clip", buildUnary, StreamRule::framewise, false, false},
    {Op::Concat, "Concat", buildConcat, StreamRule::joinSplit, true, false},
    {Op::Constant, "Constant", buildConstant, StreamRule::framewise, false, false},
    {Op::ConstantOfShape, "ConstantOfShape", buildConstantOfShape, StreamRule::framewise, false, false},
    {Op::Conv, "Conv", buildConv, StreamRule::convolution, false, false},
    {Op::ConvTranspose, "ConvTranspose", buildConvTranspose, StreamRule::convolution, false, false},
    {Op::Cos, "Cos", buildUnary, StreamRule::framewise, false, false},
    {Op::Div, "Div", buildBinary, StreamRule::framewise, false, false},
    {Op::Dropout, "Dropout", buildIdentity, StreamRule::framewise, true, false},
    {Op::Einsum, "Einsum", buildEinsum, StreamRule::einsum, false, false},
    {Op::Elu, "Elu", buildUnary, StreamRule::framewise, false, false},
    {Op::Equal, "Equal", buildBinary, StreamRule::framewise, false, false},
    {Op::Erf, "Erf", buildUnary, StreamRule::framewise, false, false},
    {Op::Exp, "Exp", buildUnary, StreamRule::framewise, false, false},
    {Op::Expand, "Expand", buildExpand, StreamRule::framewise, true, false},
    {Op::Flatten, "Flatten", buildFlatten, StreamRule::reshape, true, false},
    {Op::Floor, "Floor", buildUnary, StreamRule::framewise, false, false},
    {Op::GRU, "GRU", buildGru, StreamRule::recurrent, false, false},
    {Op::Gather, "Gather", buildGather, StreamRule::gather, true, false},
    {Op::Gemm, "Gemm", buildGemm, StreamRule::gemm, false, false},
    {Op::Greater, "Greater", buildBinary, StreamRule::framewise, false, false},
    {Op::GreaterOrEqual, "GreaterOrEqual", buildBinary, StreamRule::framewise, false, false},
    {Op::HardSigmoid, "HardSigmoid", buildUnary, StreamRule::framewise, false, false},
    {Op::Identity, "Identity", buildIdentity, StreamRule::framewise, true, false},
    {Op::LSTM, "LSTM", buildLstm, StreamRule::recurrent, false, false},
    {Op::LeakyRelu, "LeakyRelu", buildUnary, StreamRule::framewise, true, false},
    {Op::Less, "Less", buildBinary, StreamRule::framewise, false, false},
    {Op::LessOrEqual, "LessOrEqual", buildBinary, StreamRule::framewise, false, false},
    {Op::Log, "Log", buildUnary, StreamRule::framewise, false, false},
    {Op::LogSoftmax, "LogSoftmax", buildSoftmax, StreamRule::softmax, false, false},
    {Op::MatMul, "MatMul", buildMatMul, StreamRule::matMul, false, false},
    {Op::Max, "Max", buildBinary, StreamRule::framewise, false, false},
    {Op::Mean, "Mean", buildBinary, StreamRule::framewise, false, false},
    {Op::Min, "Min", buildBinary, StreamRule::framewise, false, false},
    {Op::Mod, "Mod", buildBinary, StreamRule::framewise, false, false},
    {Op::Mul, "Mul", buildBinary, StreamRule::framewise, true, false},
    {Op::Neg, "Neg", buildUnary, StreamRule::framewise, true, false},
    {Op::Not, "Not", buildUnary, StreamRule::framewise, false, false},
    {Op::Or, "Or", buildBinary, StreamRule::framewise, false, false},
    {Op::PRelu, "PRelu", buildBinary, StreamRule::framewise, false, false},
    {Op::Pad, "Pad", buildPad, StreamRule::pad, false, false},
    {Op::Pow, "Pow", buildBinary, StreamRule::framewise, false, false},
    {Op::Range, "Range", buildRange, StreamRule::framewise, false, false},
    {Op::Reciprocal, "Reciprocal", buildUnary, StreamRule::framewise, false, false},
    {Op::ReduceL2, "ReduceL2", buildReduce, StreamRule::reduce, false, false},
    {Op::ReduceLogSumExp, "ReduceLogSumExp", buildReduce, StreamRule::reduce, false, false},
    {Op::ReduceMax, "ReduceMax", buildReduce, StreamRule::reduce, false, false},
    {Op::ReduceMean, "ReduceMean", buildReduce, StreamRule::reduce, false, false},
    {Op::ReduceMin, "ReduceMin", buildReduce, StreamRule::reduce, false, false},
    {Op::ReduceProd, "ReduceProd", buildReduce, StreamRule::reduce, false, false},
    {Op::ReduceSum, "ReduceSum", buildReduce, StreamRule::reduce, false, false},
    {Op::ReduceSumSquare, "ReduceSumSquare", buildReduce, StreamRule::reduce, false, false},
    {Op::Relu, "Relu", buildRelu, StreamRule::framewise, true, false},
    {Op::Reshape, "Reshape", buildReshape, StreamRule::reshape, true, false},
    {Op::Round, "Round", buildUnary, StreamRule::framewise, false, false},
    {Op::Selu, "Selu", buildUnary, StreamRule::framewise, false, false},
    {Op::Shape, "Shape", buildShape, StreamRule::framewise, false, true},
    {Op::Sigmoid, "Sigmoid", buildActivation, StreamRule::framewise, false, false},
    {Op::Sign, "Sign", buildUnary, StreamRule::framewise, false, false},
    {Op::Sin, "Sin", buildUnary, StreamRule::framewise, false, false},
    {Op::Size, "Size", buildSize, StreamRule::framewise, false, true},
    {Op::Slice, "Slice", buildSlice, StreamRule::slice, true, false},
    {Op::Softmax, "Softmax", buildSoftmax, StreamRule::softmax, false, false},
    {Op::Softplus, "Softplus", buildUnary, StreamRule::framewise, false, false},
    {Op::Softsign, "Softsign", buildUnary, StreamRule::framewise, false, false},
    {Op::Split, "Split", buildSplit, StreamRule::joinSplit, true, false},
    {Op::Sqrt, "Sqrt", buildUnary, StreamRule::framewise, false, false},
    {Op::Squeeze, "Squeeze", buildSqueeze, StreamRule::framewise, true, false},
    {Op::Sub, "Sub", buildBinary, StreamRule::framewise, false, false},
    {Op::Sum, "Sum", buildBinary, StreamRule::framewise, false, false},
    {Op::Tanh, "Tanh", buildActivation, StreamRule::framewise, true, false},
    {Op::Tile, "Tile", buildTile, StreamRule::framewise, true, false},
    {Op::Transpose, "Transpose", buildTranspose, StreamRule::framewise, true, false},
    {Op::Unsqueeze, "Unsqueeze", buildUnsqueeze, StreamRule::framewise, true, false},
    {Op::Where, "Where", buildWhere, StreamRule::framewise, false, false},
    {Op::Xor, "Xor", buildBinary, StreamRule::framewise, false, false},
};
static_assert(std::size(kRows) == static_cast<size_t>(Op::count), "one row per operator");

constexpr bool rowsInOrder() {
    for (size_t i = 0; i < std::size(kRows); ++i)
        if (static_cast<size_t>(kRows[i].op) != i) return false;
    return true;
}
static_assert(rowsInOrder(), "rows follow the order of Op");

// parseOp searches the names by bisection.
constexpr bool namesSorted() {
    for (size_t i = 2; i < std::size(kRows); ++i)
        if (!(kRows[i - 1].name < kRows[i].name)) return false;
    return true;
}
static_assert(namesSorted(), "Op lists the operators in name order");

}  // namespace

Op parseOp(std::string_view name) {
    // Rows after `unknown` are sorted by name.
    const auto* first = std::begin(kRows) + 1;
    const auto* it =
        std::lower_bound(first, std::end(kRows), name, [](const OpRow& r, std::string_view n) { return r.name < n; });
    return it != std::end(kRows) && it->name == name ? it->op : Op::unknown;
}

const OpRow& opRow(Op op) { return kRows[static_cast<size_t>(op) < std::size(kRows) ? static_cast<size_t>(op) : 0]; }

}  // namespace korvel::onnx
