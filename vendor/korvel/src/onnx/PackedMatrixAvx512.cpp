// Built with -mavx512f -mavx2 -mfma -mf16c (see the library's CMakeLists); runs only after the CPU check.
#include "onnx/PackedMatrix.h"

#if defined(__AVX512F__) && defined(__FMA__)
#include <immintrin.h>

#include <algorithm>

#include "onnx/Simd.h"

namespace korvel::onnx {
namespace {

// One row against one half-precision panel NE floats wide (a multiple of 8): 16 halves widened
// per vector, and a final 8 in the low half of one when NE is an odd number of eights.
template <int NE>
void halfPanelRow(const uint16_t* pw, int64_t k, const float* xr, const float* bias, float* yr, int64_t width) {
    constexpr int NV = (NE + 15) / 16;
    constexpr bool halfTail = NE % 16 != 0;
    alignas(64) float buf[NV * 16] = {};
    if (bias) std::copy(bias, bias + width, buf);
    __m512 acc[NV];
    KORVEL_UNROLL
    for (int v = 0; v < NV; ++v) acc[v] = _mm512_load_ps(buf + 16 * v);
    for (int64_t i = 0; i < k; ++i) {
        const __m512 xv = _mm512_set1_ps(xr[i]);
        const uint16_t* wr = pw + i * NE;
        KORVEL_UNROLL
        for (int v = 0; v < NV; ++v) {
            const __m256i h =
                halfTail && v == NV - 1
                    ? _mm256_zextsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(wr + 16 * v)))
                    : _mm256_loadu_si256(reinterpret_cast<const __m256i*>(wr + 16 * v));
            acc[v] =
                _mm512_fmadd_ps(xv, _mm512_maskz_cvtph_ps(0xFFFF, h), acc[v]);  // maskz: GCC warns on the unmasked form
        }
    }
    if (width == NV * 16) {
        KORVEL_UNROLL
        for (int v = 0; v < NV; ++v) _mm512_storeu_ps(yr + 16 * v, acc[v]);
        return;
    }
    KORVEL_UNROLL
    for (int v = 0; v < NV; ++v) _mm512_store_ps(buf + 16 * v, acc[v]);
    std::copy(buf, buf + width, yr);
}

// The same with the panel stored as 8-bit integers: 16 widened per vector (a final 8 in the low
// half of one), the column scales applied to the sums and the bias added after them.
template <int NE>
void int8PanelRow(const int8_t* pw, const float* scale, int64_t k, const float* xr, const float* bias, float* yr,
                  int64_t width) {
    constexpr int NV = (NE + 15) / 16;
    constexpr bool halfTail = NE % 16 != 0;
    alignas(64) float buf[NV * 16] = {};
    if (bias) std::copy(bias, bias + width, buf);
    __m512 acc[NV];
    KORVEL_UNROLL
    for (int v = 0; v < NV; ++v) acc[v] = _mm512_setzero_ps();
    for (int64_t i = 0; i < k; ++i) {
        const __m512 xv = _mm512_set1_ps(xr[i]);
        const int8_t* wr = pw + i * NE;
        KORVEL_UNROLL
        for (int v = 0; v < NV; ++v) {
            const __m128i q = halfTail && v == NV - 1 ? _mm_loadl_epi64(reinterpret_cast<const __m128i*>(wr + 16 * v))
                                                      : _mm_loadu_si128(reinterpret_cast<const __m128i*>(wr + 16 * v));
            const __m512 wv =
                _mm512_maskz_cvtepi32_ps(0xFFFF, _mm512_maskz_cvtepi8_epi32(0xFFFF, q));  // maskz: as above
            acc[v] = _mm512_fmadd_ps(xv, wv, acc[v]);
        }
    }
    // The scales end with the packed columns: a final 8 is loaded alone.
    KORVEL_UNROLL
    for (int v = 0; v < NV; ++v) {
        const __m512 s = _mm512_maskz_loadu_ps(halfTail && v == NV - 1 ? 0x00FF : 0xFFFF, scale + 16 * v);
        acc[v] = _mm512_fmadd_ps(acc[v], s, _mm512_load_ps(buf + 16 * v));
    }
    if (width == NV * 16) {
        KORVEL_UNROLL
        for (int v = 0; v < NV; ++v) _mm512_storeu_ps(yr + 16 * v, acc[v]);
        return;
    }
    KORVEL_UNROLL
    for (int v = 0; v < NV; ++v) _mm512_store_ps(buf + 16 * v, acc[v]);
    std::copy(buf, buf + width, yr);
}

using HalfPanelRowFn = void (*)(const uint16_t*, int64_t, const float*, const float*, float*, int64_t);
constexpr HalfPanelRowFn kHalfPanelRows[] = {halfPanelRow<8>,  halfPanelRow<16>, halfPanelRow<24>, halfPanelRow<32>,
                                             halfPanelRow<40>, halfPanelRow<48>, halfPanelRow<56>, halfPanelRow<64>};
using Int8PanelRowFn = void (*)(const int8_t*, const float*, int64_t, const float*, const float*, float*, int64_t);
constexpr Int8PanelRowFn kInt8PanelRows[] = {int8PanelRow<8>,  int8PanelRow<16>, int8PanelRow<24>, int8PanelRow<32>,
                                             int8PanelRow<40>, int8PanelRow<48>, int8PanelRow<56>, int8PanelRow<64>};
static_assert(PackedMatrix::kPanel == 64, "halfPanelRow covers panels of up to 64 floats");

void halfProduct(const PackedMatrix& w, const float* x, int64_t rows, int64_t ldx, const float* bias, float* y,
                 int64_t ldy) {
    constexpr int64_t P = PackedMatrix::kPanel;
    const int64_t k = w.k(), n = w.n();
    for (int64_t p = 0; p * P < n; ++p) {
        const int64_t c0 = p * P, width = std::min(P, n - c0);
        const HalfPanelRowFn row = kHalfPanelRows[w.panelStride(p) / 8 - 1];
        for (int64_t r = 0; r < rows; ++r)
            row(w.halfPanel(p), k, x + r * ldx, bias ? bias + c0 : nullptr, y + r * ldy + c0, width);
    }
}

void int8Product(const PackedMatrix& w, const float* x, int64_t rows, int64_t ldx, const float* bias, float* y,
                 int64_t ldy) {
    constexpr int64_t P = PackedMatrix::kPanel;
    const int64_t k = w.k(), n = w.n();
    for (int64_t p = 0; p * P < n; ++p) {
        const int64_t c0 = p * P, width = std::min(P, n - c0);
        const Int8PanelRowFn row = kInt8PanelRows[w.panelStride(p) / 8 - 1];
        for (int64_t r = 0; r < rows; ++r)
            row(w.int8Panel(p), w.scales(p), k, x + r * ldx, bias ? bias + c0 : nullptr, y + r * ldy + c0, width);
    }
}

}  // namespace

PackedProductFn avx512HalfPackedProduct() { return halfProduct; }
PackedProductFn avx512Int8PackedProduct() { return int8Product; }

}  // namespace korvel::onnx

#else

namespace korvel::onnx {
PackedProductFn avx512HalfPackedProduct() { return nullptr; }
PackedProductFn avx512Int8PackedProduct() { return nullptr; }
}  // namespace korvel::onnx

#endif
