#include "onnx/PackedFilter.h"

#include <algorithm>

#include "onnx/Simd.h"

namespace korvel::onnx {

PackedFilter::PackedFilter(const float* w, int64_t m, int64_t k, const float* bias, WeightArena* arena)
    : m_(m),
      k_(k),
      data_(static_cast<size_t>((m + block_rows - 1) / block_rows * (k + 1) * block_rows), 0.f,
            WeightAllocator<float>(arena)) {
    for (int64_t r = 0; r < m; ++r) {
        float* blk = data_.data() + r / block_rows * (k + 1) * block_rows;
        const int64_t lane = r % block_rows;
        for (int64_t i = 0; i < k; ++i) blk[i * block_rows + lane] = w[r * k + i];
        blk[k * block_rows + lane] = bias ? bias[r] : 0.f;
    }
    FilterProductFn simd = avx512_allowed() ? avx512_filter_product() : nullptr;
    if (!simd && avx2_allowed()) simd = avx2_filter_product();
    fn_ = simd ? simd : portable_filter_product;
}

void portable_filter_product(const PackedFilter& w, const float* x, int64_t ldx, int64_t cols, float* y, int64_t ldy) {
    constexpr int64_t block_rows = PackedFilter::block_rows;
    const int64_t k = w.k();
    for (int64_t b = 0; b * block_rows < w.m(); ++b) {
        const float* blk = w.block(b);
        const int64_t rows = std::min(block_rows, w.m() - b * block_rows);
        for (int64_t r = 0; r < rows; ++r) {
            float* yr = y + (b * block_rows + r) * ldy;
            std::fill(yr, yr + cols, blk[k * block_rows + r]);
            for (int64_t i = 0; i < k; ++i) {
                const float a = blk[i * block_rows + r];
                const float* xr = x + i * ldx;
                for (int64_t c = 0; c < cols; ++c) yr[c] += a * xr[c];
            }
        }
    }
}

}  // namespace korvel::onnx
