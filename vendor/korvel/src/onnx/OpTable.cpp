#include "onnx/OpTable.h"

#include <algorithm>
#include <iterator>

namespace korvel::onnx {
namespace {

// In the order of Op. zero_preserving: the operators that map all-zero frames to all-zero frames.
constexpr OpRow rows[] = {
    {Op::unknown, "", nullptr, StreamRule::framewise, false, false},
    {Op::abs, "Abs", build_unary, StreamRule::framewise, true, false},
    {Op::add, "Add", build_binary, StreamRule::framewise, false, false},
    {Op::logical_and, "And", build_binary, StreamRule::framewise, false, false},
    {Op::batch_normalization, "BatchNormalization", build_batch_norm, StreamRule::channels, false, false},
    {Op::cast, "Cast", build_unary, StreamRule::framewise, false, false},
    {Op::ceil, "Ceil", build_unary, StreamRule::framewise, false, false},
    {Op::clip, "Clip", build_unary, StreamRule::framewise, false, false},
    {Op::concat, "Concat", build_concat, StreamRule::join_split, true, false},
    {Op::constant, "Constant", build_constant, StreamRule::framewise, false, false},
    {Op::constant_of_shape, "ConstantOfShape", build_constant_of_shape, StreamRule::framewise, false, false},
    {Op::conv, "Conv", build_conv, StreamRule::convolution, false, false},
    {Op::conv_transpose, "ConvTranspose", build_conv_transpose, StreamRule::convolution, false, false},
    {Op::cos, "Cos", build_unary, StreamRule::framewise, false, false},
    {Op::div, "Div", build_binary, StreamRule::framewise, false, false},
    {Op::dropout, "Dropout", build_identity, StreamRule::framewise, true, false},
    {Op::einsum, "Einsum", build_einsum, StreamRule::einsum, false, false},
    {Op::elu, "Elu", build_unary, StreamRule::framewise, false, false},
    {Op::equal, "Equal", build_binary, StreamRule::framewise, false, false},
    {Op::erf, "Erf", build_unary, StreamRule::framewise, false, false},
    {Op::exp, "Exp", build_unary, StreamRule::framewise, false, false},
    {Op::expand, "Expand", build_expand, StreamRule::framewise, true, false},
    {Op::flatten, "Flatten", build_flatten, StreamRule::reshape, true, false},
    {Op::floor, "Floor", build_unary, StreamRule::framewise, false, false},
    {Op::gru, "GRU", build_gru, StreamRule::recurrent, false, false},
    {Op::gather, "Gather", build_gather, StreamRule::gather, true, false},
    {Op::gemm, "Gemm", build_gemm, StreamRule::gemm, false, false},
    {Op::greater, "Greater", build_binary, StreamRule::framewise, false, false},
    {Op::greater_or_equal, "GreaterOrEqual", build_binary, StreamRule::framewise, false, false},
    {Op::hard_sigmoid, "HardSigmoid", build_unary, StreamRule::framewise, false, false},
    {Op::identity, "Identity", build_identity, StreamRule::framewise, true, false},
    {Op::lstm, "LSTM", build_lstm, StreamRule::recurrent, false, false},
    {Op::leaky_relu, "LeakyRelu", build_unary, StreamRule::framewise, true, false},
    {Op::less, "Less", build_binary, StreamRule::framewise, false, false},
    {Op::less_or_equal, "LessOrEqual", build_binary, StreamRule::framewise, false, false},
    {Op::log, "Log", build_unary, StreamRule::framewise, false, false},
    {Op::log_softmax, "LogSoftmax", build_softmax, StreamRule::softmax, false, false},
    {Op::mat_mul, "MatMul", build_mat_mul, StreamRule::mat_mul, false, false},
    {Op::max, "Max", build_binary, StreamRule::framewise, false, false},
    {Op::mean, "Mean", build_binary, StreamRule::framewise, false, false},
    {Op::min, "Min", build_binary, StreamRule::framewise, false, false},
    {Op::mod, "Mod", build_binary, StreamRule::framewise, false, false},
    {Op::mul, "Mul", build_binary, StreamRule::framewise, true, false},
    {Op::neg, "Neg", build_unary, StreamRule::framewise, true, false},
    {Op::logical_not, "Not", build_unary, StreamRule::framewise, false, false},
    {Op::logical_or, "Or", build_binary, StreamRule::framewise, false, false},
    {Op::prelu, "PRelu", build_binary, StreamRule::framewise, false, false},
    {Op::pad, "Pad", build_pad, StreamRule::pad, false, false},
    {Op::pow, "Pow", build_binary, StreamRule::framewise, false, false},
    {Op::range, "Range", build_range, StreamRule::framewise, false, false},
    {Op::reciprocal, "Reciprocal", build_unary, StreamRule::framewise, false, false},
    {Op::reduce_l2, "ReduceL2", build_reduce, StreamRule::reduce, false, false},
    {Op::reduce_log_sum_exp, "ReduceLogSumExp", build_reduce, StreamRule::reduce, false, false},
    {Op::reduce_max, "ReduceMax", build_reduce, StreamRule::reduce, false, false},
    {Op::reduce_mean, "ReduceMean", build_reduce, StreamRule::reduce, false, false},
    {Op::reduce_min, "ReduceMin", build_reduce, StreamRule::reduce, false, false},
    {Op::reduce_prod, "ReduceProd", build_reduce, StreamRule::reduce, false, false},
    {Op::reduce_sum, "ReduceSum", build_reduce, StreamRule::reduce, false, false},
    {Op::reduce_sum_square, "ReduceSumSquare", build_reduce, StreamRule::reduce, false, false},
    {Op::relu, "Relu", build_relu, StreamRule::framewise, true, false},
    {Op::reshape, "Reshape", build_reshape, StreamRule::reshape, true, false},
    {Op::round, "Round", build_unary, StreamRule::framewise, false, false},
    {Op::selu, "Selu", build_unary, StreamRule::framewise, false, false},
    {Op::shape, "Shape", build_shape, StreamRule::framewise, false, true},
    {Op::sigmoid, "Sigmoid", build_activation, StreamRule::framewise, false, false},
    {Op::sign, "Sign", build_unary, StreamRule::framewise, false, false},
    {Op::sin, "Sin", build_unary, StreamRule::framewise, false, false},
    {Op::size, "Size", build_size, StreamRule::framewise, false, true},
    {Op::slice, "Slice", build_slice, StreamRule::slice, true, false},
    {Op::softmax, "Softmax", build_softmax, StreamRule::softmax, false, false},
    {Op::softplus, "Softplus", build_unary, StreamRule::framewise, false, false},
    {Op::softsign, "Softsign", build_unary, StreamRule::framewise, false, false},
    {Op::split, "Split", build_split, StreamRule::join_split, true, false},
    {Op::sqrt, "Sqrt", build_unary, StreamRule::framewise, false, false},
    {Op::squeeze, "Squeeze", build_squeeze, StreamRule::framewise, true, false},
    {Op::sub, "Sub", build_binary, StreamRule::framewise, false, false},
    {Op::sum, "Sum", build_binary, StreamRule::framewise, false, false},
    {Op::tanh, "Tanh", build_activation, StreamRule::framewise, true, false},
    {Op::tile, "Tile", build_tile, StreamRule::framewise, true, false},
    {Op::transpose, "Transpose", build_transpose, StreamRule::framewise, true, false},
    {Op::unsqueeze, "Unsqueeze", build_unsqueeze, StreamRule::framewise, true, false},
    {Op::where, "Where", build_where, StreamRule::framewise, false, false},
    {Op::logical_xor, "Xor", build_binary, StreamRule::framewise, false, false},
};
static_assert(std::size(rows) == static_cast<size_t>(Op::count), "one row per operator");

constexpr bool rows_in_order() {
    for (size_t i = 0; i < std::size(rows); ++i)
        if (static_cast<size_t>(rows[i].op) != i) return false;
    return true;
}
static_assert(rows_in_order(), "rows follow the order of Op");

// parse_op searches the names by bisection.
constexpr bool names_sorted() {
    for (size_t i = 2; i < std::size(rows); ++i)
        if (!(rows[i - 1].name < rows[i].name)) return false;
    return true;
}
static_assert(names_sorted(), "Op lists the operators in name order");

}  // namespace

Op parse_op(std::string_view name) {
    // Rows after `unknown` are sorted by name.
    const auto* first = std::begin(rows) + 1;
    const auto* it =
        std::lower_bound(first, std::end(rows), name, [](const OpRow& r, std::string_view n) { return r.name < n; });
    return it != std::end(rows) && it->name == name ? it->op : Op::unknown;
}

const OpRow& op_row(Op op) { return rows[static_cast<size_t>(op) < std::size(rows) ? static_cast<size_t>(op) : 0]; }

}  // namespace korvel::onnx
