#include "onnx/PackedMatrix.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "onnx/Half.h"
#include "onnx/Simd.h"

namespace korvel::onnx {
namespace {

PackedProductFn choose_product() {
    if (!avx2_allowed()) return portable_packed_product;
    if (PackedProductFn simd = avx2_packed_product()) return simd;
    return portable_packed_product;
}

PackedProductFn choose_half_product() {
    if (PackedProductFn simd = avx512_allowed() && f16c_allowed() ? avx512_half_packed_product() : nullptr) return simd;
    if (PackedProductFn simd = f16c_allowed() ? avx2_half_packed_product() : nullptr) return simd;
    return portable_half_packed_product;
}

PackedProductFn choose_int8_product() {
    if (PackedProductFn simd = avx512_allowed() ? avx512_int8_packed_product() : nullptr) return simd;
    if (PackedProductFn simd = avx2_allowed() ? avx2_int8_packed_product() : nullptr) return simd;
    return portable_int8_packed_product;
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
      fn_(choose_product()) {
    std::vector<float> packed(static_cast<size_t>((n + 7) / 8 * 8 * k), 0.f);
    for (int64_t p = 0; p * panel_width < n; ++p) {
        float* dst = packed.data() + p * panel_width * k;
        const int64_t width = std::min(panel_width, n - p * panel_width), stride = panel_stride(p);
        for (int64_t r = 0; r < k; ++r)
            for (int64_t c = 0; c < width; ++c) {
                const int64_t col = p * panel_width + c;
                dst[r * stride + c] = transposed ? src[col * ld + r] : src[r * ld + col];
            }
    }
    if (storage == WeightPrecision::fp16 && std::all_of(packed.begin(), packed.end(), fits_half)) {
        halves_.resize(packed.size());
        std::transform(packed.begin(), packed.end(), halves_.begin(), half_from_float);
        fn_ = choose_half_product();
        return;
    }
    if (storage == WeightPrecision::int8 &&
        std::all_of(packed.begin(), packed.end(), [](float v) { return std::isfinite(v); })) {
        // Symmetric, one scale per column: the largest magnitude of the column maps to 127, zero stays
        // exactly zero, and the kernel applies the scale once per output instead of once per weight.
        const int64_t panels = (n + panel_width - 1) / panel_width;
        scales_.assign(static_cast<size_t>((n + 7) / 8 * 8), 0.f);
        ints_.resize(packed.size());
        for (int64_t p = 0; p < panels; ++p) {
            const float* col = packed.data() + p * panel_width * k;
            int8_t* dst = ints_.data() + p * panel_width * k;
            const int64_t stride = panel_stride(p);
            for (int64_t c = 0; c < stride; ++c) {
                float peak = 0.f;
                for (int64_t r = 0; r < k; ++r) peak = std::max(peak, std::fabs(col[r * stride + c]));
                const float scale = peak / 127.f;
                scales_[static_cast<size_t>(p * panel_width + c)] = scale;
                for (int64_t r = 0; r < k; ++r) {
                    const float q = scale > 0.f ? std::nearbyint(col[r * stride + c] / scale) : 0.f;
                    dst[r * stride + c] = static_cast<int8_t>(std::clamp(q, -127.f, 127.f));
                }
            }
        }
        fn_ = choose_int8_product();
        return;
    }
    data_.assign(packed.begin(), packed.end());
}

void portable_packed_product(const PackedMatrix& w, const float* x, int64_t rows, int64_t ldx, const float* bias,
                             float* y, int64_t ldy) {
    constexpr int64_t panel_width = PackedMatrix::panel_width;
    const int64_t k = w.k(), n = w.n();
    for (int64_t p = 0; p * panel_width < n; ++p) {
        const float* pw = w.panel(p);
        const int64_t c0 = p * panel_width, width = std::min(panel_width, n - c0), stride = w.panel_stride(p);
        for (int64_t r = 0; r < rows; ++r) {
            const float* xr = x + r * ldx;
            float acc[panel_width] = {};
            if (bias) std::copy(bias + c0, bias + c0 + width, acc);
            if (stride == panel_width)
                for (int64_t i = 0; i < k; ++i) {
                    const float xv = xr[i];
                    const float* wr = pw + i * panel_width;
                    for (int64_t c = 0; c < panel_width; ++c) acc[c] += xv * wr[c];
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

void portable_half_packed_product(const PackedMatrix& w, const float* x, int64_t rows, int64_t ldx, const float* bias,
                                  float* y, int64_t ldy) {
    constexpr int64_t panel_width = PackedMatrix::panel_width;
    const int64_t k = w.k(), n = w.n();
    for (int64_t p = 0; p * panel_width < n; ++p) {
        const uint16_t* pw = w.half_panel(p);
        const int64_t c0 = p * panel_width, width = std::min(panel_width, n - c0), stride = w.panel_stride(p);
        for (int64_t r = 0; r < rows; ++r) {
            const float* xr = x + r * ldx;
            float acc[panel_width] = {};
            float wr[panel_width];
            if (bias) std::copy(bias + c0, bias + c0 + width, acc);
            for (int64_t i = 0; i < k; ++i) {
                const float xv = xr[i];
                std::transform(pw + i * stride, pw + (i + 1) * stride, wr, float_from_half);
                for (int64_t c = 0; c < stride; ++c) acc[c] += xv * wr[c];
            }
            std::copy(acc, acc + width, y + r * ldy + c0);
        }
    }
}

void portable_int8_packed_product(const PackedMatrix& w, const float* x, int64_t rows, int64_t ldx, const float* bias,
                                  float* y, int64_t ldy) {
    constexpr int64_t panel_width = PackedMatrix::panel_width;
    const int64_t k = w.k(), n = w.n();
    for (int64_t p = 0; p * panel_width < n; ++p) {
        const int8_t* pw = w.int8_panel(p);
        const float* scale = w.scales(p);
        const int64_t c0 = p * panel_width, width = std::min(panel_width, n - c0), stride = w.panel_stride(p);
        for (int64_t r = 0; r < rows; ++r) {
            const float* xr = x + r * ldx;
            float acc[panel_width] = {};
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
