#include "onnx/PackedMatrix.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "onnx/Half.h"
#include "onnx/Simd.h"

namespace korvel::onnx {
namespace {

PackedProductFn chooseProduct() {
    if (!avx2Allowed()) return portablePackedProduct;
    if (PackedProductFn simd = avx2PackedProduct()) return simd;
    return portablePackedProduct;
}

PackedProductFn chooseHalfProduct() {
    if (PackedProductFn simd = avx512Allowed() && f16cAllowed() ? avx512HalfPackedProduct() : nullptr) return simd;
    if (PackedProductFn simd = f16cAllowed() ? avx2HalfPackedProduct() : nullptr) return simd;
    return portableHalfPackedProduct;
}

PackedProductFn chooseInt8Product() {
    if (PackedProductFn simd = avx512Allowed() ? avx512Int8PackedProduct() : nullptr) return simd;
    if (PackedProductFn simd = avx2Allowed() ? avx2Int8PackedProduct() : nullptr) return simd;
    return portableInt8PackedProduct;
}

}  // namespace

PackedMatrix::PackedMatrix(const float* src, int64_t k, int64_t n, int64_t ld, bool transposed, WeightPrecision storage,
                           WeightArena* arena)
    : k_(k),
      n_(n),
      data_(WeightAllocator<float>(arena)),
      halves_(WeightAllocator<uint16_t>(arena)),
      ints_(WeightAllocator<int8_t>(arena)),
      scales_(WeightAllocator<float>(arena)),
      fn_(chooseProduct()) {
    std::vector<float> packed(static_cast<size_t>((n + 7) / 8 * 8 * k), 0.f);
    for (int64_t p = 0; p * kPanel < n; ++p) {
        float* dst = packed.data() + p * kPanel * k;
        const int64_t width = std::min(kPanel, n - p * kPanel), stride = panelStride(p);
        for (int64_t r = 0; r < k; ++r)
            for (int64_t c = 0; c < width; ++c) {
                const int64_t col = p * kPanel + c;
                dst[r * stride + c] = transposed ? src[col * ld + r] : src[r * ld + col];
            }
    }
    if (storage == WeightPrecision::fp16 && std::all_of(packed.begin(), packed.end(), fitsHalf)) {
        halves_.resize(packed.size());
        std::transform(packed.begin(), packed.end(), halves_.begin(), halfFromFloat);
        fn_ = chooseHalfProduct();
        return;
    }
    if (storage == WeightPrecision::int8 &&
        std::all_of(packed.begin(), packed.end(), [](float v) { return std::isfinite(v); })) {
        // Symmetric, one scale per column: the largest magnitude of the column maps to 127, zero stays
        // exactly zero, and the kernel applies the scale once per output instead of once per weight.
        const int64_t panels = (n + kPanel - 1) / kPanel;
        scales_.assign(static_cast<size_t>((n + 7) / 8 * 8), 0.f);
        ints_.resize(packed.size());
        for (int64_t p = 0; p < panels; ++p) {
            const float* col = packed.data() + p * kPanel * k;
            int8_t* dst = ints_.data() + p * kPanel * k;
            const int64_t stride = panelStride(p);
            for (int64_t c = 0; c < stride; ++c) {
                float peak = 0.f;
                for (int64_t r = 0; r < k; ++r) peak = std::max(peak, std::fabs(col[r * stride + c]));
                const float scale = peak / 127.f;
                scales_[static_cast<size_t>(p * kPanel + c)] = scale;
                for (int64_t r = 0; r < k; ++r) {
                    const float q = scale > 0.f ? std::nearbyint(col[r * stride + c] / scale) : 0.f;
                    dst[r * stride + c] = static_cast<int8_t>(std::clamp(q, -127.f, 127.f));
                }
            }
        }
        fn_ = chooseInt8Product();
        return;
    }
    data_.assign(packed.begin(), packed.end());
}

void portablePackedProduct(const PackedMatrix& w, const float* x, int64_t rows, int64_t ldx, const float* bias,
                           float* y, int64_t ldy) {
    constexpr int64_t P = PackedMatrix::kPanel;
    const int64_t k = w.k(), n = w.n();
    for (int64_t p = 0; p * P < n; ++p) {
        const float* pw = w.panel(p);
        const int64_t c0 = p * P, width = std::min(P, n - c0), stride = w.panelStride(p);
        for (int64_t r = 0; r < rows; ++r) {
            const float* xr = x + r * ldx;
            float acc[P] = {};
            if (bias) std::copy(bias + c0, bias + c0 + width, acc);
            if (stride == P)
                for (int64_t i = 0; i < k; ++i) {
                    const float xv = xr[i];
                    const float* wr = pw + i * P;
                    for (int64_t c = 0; c < P; ++c) acc[c] += xv * wr[c];
                }
            else
                for (int64_t i = 0; i < k; ++i) {
                    const float xv = xr[i];
                    const float* wr = pw + i * stride;
                    for (int64_t c = 0; c < stride; ++c) acc[c] += xv * wr[c];
                }
            std::copy(acc, acc + width, y + r * ldy + c0);
        }
    }
}

void portableHalfPackedProduct(const PackedMatrix& w, const float* x, int64_t rows, int64_t ldx, const float* bias,
                               float* y, int64_t ldy) {
    constexpr int64_t P = PackedMatrix::kPanel;
    const int64_t k = w.k(), n = w.n();
    for (int64_t p = 0; p * P < n; ++p) {
        const uint16_t* pw = w.halfPanel(p);
        const int64_t c0 = p * P, width = std::min(P, n - c0), stride = w.panelStride(p);
        for (int64_t r = 0; r < rows; ++r) {
            const float* xr = x + r * ldx;
            float acc[P] = {};
            float wr[P];
            if (bias) std::copy(bias + c0, bias + c0 + width, acc);
            for (int64_t i = 0; i < k; ++i) {
                const float xv = xr[i];
                std::transform(pw + i * stride, pw + (i + 1) * stride, wr, floatFromHalf);
                for (int64_t c = 0; c < stride; ++c) acc[c] += xv * wr[c];
            }
            std::copy(acc, acc + width, y + r * ldy + c0);
        }
    }
}

void portableInt8PackedProduct(const PackedMatrix& w, const float* x, int64_t rows, int64_t ldx, const float* bias,
                               float* y, int64_t ldy) {
    constexpr int64_t P = PackedMatrix::kPanel;
    const int64_t k = w.k(), n = w.n();
    for (int64_t p = 0; p * P < n; ++p) {
        const int8_t* pw = w.int8Panel(p);
        const float* scale = w.scales(p);
        const int64_t c0 = p * P, width = std::min(P, n - c0), stride = w.panelStride(p);
        for (int64_t r = 0; r < rows; ++r) {
            const float* xr = x + r * ldx;
            float acc[P] = {};
            for (int64_t i = 0; i < k; ++i) {
                const float xv = xr[i];
                const int8_t* wr = pw + i * stride;
                for (int64_t c = 0; c < stride; ++c) acc[c] += xv * static_cast<float>(wr[c]);
            }
            float* yr = y + r * ldy + c0;
            for (int64_t c = 0; c < width; ++c) yr[c] = acc[c] * scale[c] + (bias ? bias[c0 + c] : 0.f);
        }
    }
}

}  // namespace korvel::onnx
