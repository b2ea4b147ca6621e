#pragma once
// A convolution's filter bank [m output channels, k taps] packed for products with tap columns:
// y[m, n] = W[m, :] . x[:, n] + bias[m], where x holds k rows of pixel values (the input itself for
// 1x1 convolutions, gathered columns otherwise). Blocks of block_rows output channels have their k
// columns interleaved, so one broadcast per channel meets a vector of pixels; the last block is
// zero-padded. Both operands keep their natural channel-major layout, so nothing is transposed.
// The product kernel is chosen when the filter is packed (onnx/Simd.h).
#include <cstddef>
#include <cstdint>
#include <vector>

#include "onnx/WeightArena.h"

namespace korvel::onnx {

class PackedFilter;
using FilterProductFn = void (*)(const PackedFilter& w, const float* x, int64_t ldx, int64_t cols, float* y,
                                 int64_t ldy);

class PackedFilter {
public:
    static constexpr int64_t block_rows = 6;

    PackedFilter() = default;
    // w is [m, k] row-major; bias has m entries or is null. The packed values live in `arena` when
    // one is given.
    PackedFilter(const float* w, int64_t m, int64_t k, const float* bias, WeightArena* arena = nullptr);

    // y[r, c] = sum_i W[r, i] x[i, c] + bias[r] for r < m, c < cols; rows of x and y have strides
    // ldx and ldy. Reads exactly x[i, c] for c < cols.
    void apply(const float* x, int64_t ldx, int64_t cols, float* y, int64_t ldy) const {
        fn_(*this, x, ldx, cols, y, ldy);
    }

    int64_t m() const { return m_; }
    int64_t k() const { return k_; }
    // Block b: k groups of block_rows weights (tap i of its channels), then block_rows biases.
    const float* block(int64_t b) const { return data_.data() + b * (k_ + 1) * block_rows; }
    size_t bytes() const { return sizeof(float) * data_.size(); }

private:
    int64_t m_ = 0, k_ = 0;
    WeightVector<float> data_;
    FilterProductFn fn_ = nullptr;
};

void portable_filter_product(const PackedFilter& w, const float* x, int64_t ldx, int64_t cols, float* y, int64_t ldy);
// Null where the build lacks the code.
FilterProductFn avx2_filter_product();
FilterProductFn avx512_filter_product();

}  // namespace korvel::onnx
