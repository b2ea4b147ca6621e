// Built with -mavx512f -mavx2 -mfma -mf16c (see the library's CMakeLists); runs only after the CPU check.
#include "onnx/PackedMatrix.h"

#if defined(__AVX512F__) && defined(__FMA__)
#include <immintrin.h>

#include <algorithm>

#include "onnx/Simd.h"

namespace korvel::onnx {
namespace {

// One row against one half-precision panel ne floats wide (a multiple of 8): 16 halves widened
// per vector, and a final 8 in the low half of one when ne is an odd number of eights.
template <int ne>
void half_panel_row(const uint16_t* pw, int64_t k, const float* xr, const float* bias, float* yr, int64_t width) {
    constexpr int nv = (ne + 15) / 16;
    constexpr bool half_tail = ne % 16 != 0;
    alignas(64) float buf[nv * 16] = {};
    if (bias) std::copy(bias, bias + width, buf);
    __m512 acc[nv];
    KORVEL_UNROLL
    for (int v = 0; v < nv; ++v) acc[v] = _mm512_load_ps(buf + 16 * v);
    for (int64_t i = 0; i < k; ++i) {
        const __m512 xv = _mm512_set1_ps(xr[i]);
        const uint16_t* wr = pw + i * ne;
        KORVEL_UNROLL
        for (int v = 0; v < nv; ++v) {
            const __m256i h =
                half_tail && v == nv - 1
                    ? _mm256_zextsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(wr + 16 * v)))
                    : _mm256_loadu_si256(reinterpret_cast<const __m256i*>(wr + 16 * v));
            acc[v] =
                _mm512_fmadd_ps(xv, _mm512_maskz_cvtph_ps(0xFFFF, h), acc[v]);  // maskz: GCC warns on the unmasked form
        }
    }
    if (width == nv * 16) {
        KORVEL_UNROLL
        for (int v = 0; v < nv; ++v) _mm512_storeu_ps(yr + 16 * v, acc[v]);
        return;
    }
    KORVEL_UNROLL
    for (int v = 0; v < nv; ++v) _mm512_store_ps(buf + 16 * v, acc[v]);
    std::copy(buf, buf + width, yr);
}

// The same with the panel stored as 8-bit integers: 16 widened per vector (a final 8 in the low
// half of one), the column scales applied to the sums and the bias added after them.
template <int ne>
void int8_panel_row(const int8_t* pw, const float* scale, int64_t k, const float* xr, const float* bias, float* yr,
                    int64_t width) {
    constexpr int nv = (ne + 15) / 16;
    constexpr bool half_tail = ne % 16 != 0;
    alignas(64) float buf[nv * 16] = {};
    if (bias) std::copy(bias, bias + width, buf);
    __m512 acc[nv];
    KORVEL_UNROLL
    for (int v = 0; v < nv; ++v) acc[v] = _mm512_setzero_ps();
    for (int64_t i = 0; i < k; ++i) {
        const __m512 xv = _mm512_set1_ps(xr[i]);
        const int8_t* wr = pw + i * ne;
        KORVEL_UNROLL
        for (int v = 0; v < nv; ++v) {
            const __m128i q = half_tail && v == nv - 1 ? _mm_loadl_epi64(reinterpret_cast<const __m128i*>(wr + 16 * v))
                                                       : _mm_loadu_si128(reinterpret_cast<const __m128i*>(wr + 16 * v));
            const __m512 wv =
                _mm512_maskz_cvtepi32_ps(0xFFFF, _mm512_maskz_cvtepi8_epi32(0xFFFF, q));  // maskz: as above
            acc[v] = _mm512_fmadd_ps(xv, wv, acc[v]);
        }
    }
    // The scales end with the packed columns: a final 8 is loaded alone.
    KORVEL_UNROLL
    for (int v = 0; v < nv; ++v) {
        const __m512 s = _mm512_maskz_loadu_ps(half_tail && v == nv - 1 ? 0x00FF : 0xFFFF, scale + 16 * v);
        acc[v] = _mm512_fmadd_ps(acc[v], s, _mm512_load_ps(buf + 16 * v));
    }
    if (width == nv * 16) {
        KORVEL_UNROLL
        for (int v = 0; v < nv; ++v) _mm512_storeu_ps(yr + 16 * v, acc[v]);
        return;
    }
    KORVEL_UNROLL
    for (int v = 0; v < nv; ++v) _mm512_store_ps(buf + 16 * v, acc[v]);
    std::copy(buf, buf + width, yr);
}

using HalfPanelRowFn = void (*)(const uint16_t*, int64_t, const float*, const float*, float*, int64_t);
constexpr HalfPanelRowFn half_panel_rows[] = {half_panel_row<8>,  half_panel_row<16>, half_panel_row<24>,
                                              half_panel_row<32>, half_panel_row<40>, half_panel_row<48>,
                                              half_panel_row<56>, half_panel_row<64>};
using Int8PanelRowFn = void (*)(const int8_t*, const float*, int64_t, const float*, const float*, float*, int64_t);
constexpr Int8PanelRowFn int8_panel_rows[] = {int8_panel_row<8>,  int8_panel_row<16>, int8_panel_row<24>,
                                              int8_panel_row<32>, int8_panel_row<40>, int8_panel_row<48>,
                                              int8_panel_row<56>, int8_panel_row<64>};
static_assert(PackedMatrix::panel_width == 64, "half_panel_row covers panels of up to 64 floats");

void half_product(const PackedMatrix& w, const float* x, int64_t rows, int64_t ldx, const float* bias, float* y,
                  int64_t ldy) {
    constexpr int64_t panel_width = PackedMatrix::panel_width;
    const int64_t k = w.k(), n = w.n();
    for (int64_t p = 0; p * panel_width < n; ++p) {
        const int64_t c0 = p * panel_width, width = std::min(panel_width, n - c0);
        const HalfPanelRowFn row = half_panel_rows[w.panel_stride(p) / 8 - 1];
        for (int64_t r = 0; r < rows; ++r)
            row(w.half_panel(p), k, x + r * ldx, bias ? bias + c0 : nullptr, y + r * ldy + c0, width);
    }
}

void int8_product(const PackedMatrix& w, const float* x, int64_t rows, int64_t ldx, const float* bias, float* y,
                  int64_t ldy) {
    constexpr int64_t panel_width = PackedMatrix::panel_width;
    const int64_t k = w.k(), n = w.n();
    for (int64_t p = 0; p * panel_width < n; ++p) {
        const int64_t c0 = p * panel_width, width = std::min(panel_width, n - c0);
        const Int8PanelRowFn row = int8_panel_rows[w.panel_stride(p) / 8 - 1];
        for (int64_t r = 0; r < rows; ++r)
            row(w.int8_panel(p), w.scales(p), k, x + r * ldx, bias ? bias + c0 : nullptr, y + r * ldy + c0, width);
    }
}

}  // namespace

PackedProductFn avx512_half_packed_product() { return half_product; }
PackedProductFn avx512_int8_packed_product() { return int8_product; }

}  // namespace korvel::onnx

#else

namespace korvel::onnx {
PackedProductFn avx512_half_packed_product() { return nullptr; }
PackedProductFn avx512_int8_packed_product() { return nullptr; }
}  // namespace korvel::onnx

#endif
