#include "onnx/PackedFilter.h"

#include <algorithm>

#include "onnx/Simd.h"

namespace korvel::onnx {

PackedFilter::PackedFilter(const float* w, int64_t m, int64_t k, const float* bias, WeightArena* arena)
    : m_(m),
      k_(k),
      data_(static_cast<size_t>((m + kRows - 1) / kRows * (k + 1) * kRows), 0.f, WeightAllocator<float>(arena)) {
    for (int64_t r = 0; r < m; ++r) {
        float* blk = data_.data() + r / kRows * (k + 1) * kRows;
        const int64_t lane = r % kRows;
        for (int64_t i = 0; i < k; ++i) blk[i * kRows + lane] = w[r * k + i];
        blk[k * kRows + lane] = bias ? bias[r] : 0.f;
    }
    FilterProductFn simd = avx512Allowed() ? avx512FilterProduct() : nullptr;
    if (!simd && avx2Allowed()) simd = avx2FilterProduct();
    fn_ = simd ? simd : portableFilterProduct;
}

void portableFilterProduct(const PackedFilter& w, const float* x, int64_t ldx, int64_t cols, float* y, int64_t ldy) {
    constexpr int64_t R = PackedFilter::kRows;
    const int64_t k = w.k();
    for (int64_t b = 0; b * R < w.m(); ++b) {
        const float* blk = w.block(b);
        const int64_t rows = std::min(R, w.m() - b * R);
        for (int64_t r = 0; r < rows; ++r) {
            float* yr = y + (b * R + r) * ldy;
            std::fill(yr, yr + cols, blk[k * R + r]);
            for (int64_t i = 0; i < k; ++i) {
                const float a = blk[i * R + r];
                const float* xr = x + i * ldx;
                for (int64_t c = 0; c < cols; ++c) yr[c] += a * xr[c];
            }
        }
    }
}

}  // namespace korvel::onnx
