// Built with -mavx2 -mfma -mf16c (see the library's CMakeLists); runs only after the CPU check.
#include "onnx/PackedMatrix.h"

#if defined(__AVX2__) && defined(__FMA__) && defined(__F16C__)
#include <immintrin.h>

#include "onnx/Simd.h"

#include <algorithm>

namespace korvel::onnx {
namespace {

// One row against one panel of NV vectors (stride NV * 8 floats per K row).
template <int NV>
void panelRow(const float* pw, int64_t k, const float* xr, const float* bias, float* yr, int64_t width) {
    alignas(32) float buf[NV * 8] = {};
    if (bias) std::copy(bias, bias + width, buf);
    __m256 acc[NV];
    KORVEL_UNROLL
    for (int v = 0; v < NV; ++v) acc[v] = _mm256_load_ps(buf + 8 * v);
    for (int64_t i = 0; i < k; ++i) {
        const __m256 xv = _mm256_broadcast_ss(xr + i);
        const float* wr = pw + i * NV * 8;
        KORVEL_UNROLL
        for (int v = 0; v < NV; ++v) acc[v] = _mm256_fmadd_ps(xv, _mm256_loadu_ps(wr + 8 * v), acc[v]);
    }
    if (width == NV * 8) {
        KORVEL_UNROLL
        for (int v = 0; v < NV; ++v) _mm256_storeu_ps(yr + 8 * v, acc[v]);
        return;
    }
    KORVEL_UNROLL
    for (int v = 0; v < NV; ++v) _mm256_store_ps(buf + 8 * v, acc[v]);
    std::copy(buf, buf + width, yr);
}

// The same with the panel stored as halves, widened eight at a time as they are read.
template <int NV>
void halfPanelRow(const uint16_t* pw, int64_t k, const float* xr, const float* bias, float* yr, int64_t width) {
    alignas(32) float buf[NV * 8] = {};
    if (bias) std::copy(bias, bias + width, buf);
    __m256 acc[NV];
    KORVEL_UNROLL
    for (int v = 0; v < NV; ++v) acc[v] = _mm256_load_ps(buf + 8 * v);
    for (int64_t i = 0; i < k; ++i) {
        const __m256 xv = _mm256_broadcast_ss(xr + i);
        const uint16_t* wr = pw + i * NV * 8;
        KORVEL_UNROLL
        for (int v = 0; v < NV; ++v) {
            const __m256 wv = _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(wr + 8 * v)));
            acc[v] = _mm256_fmadd_ps(xv, wv, acc[v]);
        }
    }
    if (width == NV * 8) {
        KORVEL_UNROLL
        for (int v = 0; v < NV; ++v) _mm256_storeu_ps(yr + 8 * v, acc[v]);
        return;
    }
    KORVEL_UNROLL
    for (int v = 0; v < NV; ++v) _mm256_store_ps(buf + 8 * v, acc[v]);
    std::copy(buf, buf + width, yr);
}

// The same with the panel stored as 8-bit integers, widened eight at a time as they are read; the
// column scales multiply the sums once, and the bias is added after them.
template <int NV>
void int8PanelRow(const int8_t* pw, const float* scale, int64_t k, const float* xr, const float* bias, float* yr,
                  int64_t width) {
    alignas(32) float buf[NV * 8] = {};
    if (bias) std::copy(bias, bias + width, buf);
    __m256 acc[NV];
    KORVEL_UNROLL
    for (int v = 0; v < NV; ++v) acc[v] = _mm256_setzero_ps();
    for (int64_t i = 0; i < k; ++i) {
        const __m256 xv = _mm256_broadcast_ss(xr + i);
        const int8_t* wr = pw + i * NV * 8;
        KORVEL_UNROLL
        for (int v = 0; v < NV; ++v) {
            const __m128i q = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(wr + 8 * v));
            acc[v] = _mm256_fmadd_ps(xv, _mm256_cvtepi32_ps(_mm256_cvtepi8_epi32(q)), acc[v]);
        }
    }
    KORVEL_UNROLL
    for (int v = 0; v < NV; ++v)
        acc[v] = _mm256_fmadd_ps(acc[v], _mm256_loadu_ps(scale + 8 * v), _mm256_load_ps(buf + 8 * v));
    if (width == NV * 8) {
        KORVEL_UNROLL
        for (int v = 0; v < NV; ++v) _mm256_storeu_ps(yr + 8 * v, acc[v]);
        return;
    }
    KORVEL_UNROLL
    for (int v = 0; v < NV; ++v) _mm256_store_ps(buf + 8 * v, acc[v]);
    std::copy(buf, buf + width, yr);
}

using PanelRowFn = void (*)(const float*, int64_t, const float*, const float*, float*, int64_t);
constexpr PanelRowFn kPanelRows[] = {panelRow<1>, panelRow<2>, panelRow<3>, panelRow<4>,
                                     panelRow<5>, panelRow<6>, panelRow<7>, panelRow<8>};
using HalfPanelRowFn = void (*)(const uint16_t*, int64_t, const float*, const float*, float*, int64_t);
constexpr HalfPanelRowFn kHalfPanelRows[] = {halfPanelRow<1>, halfPanelRow<2>, halfPanelRow<3>, halfPanelRow<4>,
                                             halfPanelRow<5>, halfPanelRow<6>, halfPanelRow<7>, halfPanelRow<8>};
using Int8PanelRowFn = void (*)(const int8_t*, const float*, int64_t, const float*, const float*, float*, int64_t);
constexpr Int8PanelRowFn kInt8PanelRows[] = {int8PanelRow<1>, int8PanelRow<2>, int8PanelRow<3>, int8PanelRow<4>,
                                             int8PanelRow<5>, int8PanelRow<6>, int8PanelRow<7>, int8PanelRow<8>};
static_assert(PackedMatrix::kPanel == 64, "panelRow covers panels of up to 8 vectors");

void product(const PackedMatrix& w, const float* x, int64_t rows, int64_t ldx, const float* bias, float* y,
             int64_t ldy) {
    constexpr int64_t P = PackedMatrix::kPanel;
    const int64_t k = w.k(), n = w.n();
    for (int64_t p = 0; p * P < n; ++p) {
        const int64_t c0 = p * P, width = std::min(P, n - c0);
        const PanelRowFn row = kPanelRows[w.panelStride(p) / 8 - 1];
        for (int64_t r = 0; r < rows; ++r)
            row(w.panel(p), k, x + r * ldx, bias ? bias + c0 : nullptr, y + r * ldy + c0, width);
    }
}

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

PackedProductFn avx2PackedProduct() { return product; }
PackedProductFn avx2HalfPackedProduct() { return halfProduct; }
PackedProductFn avx2Int8PackedProduct() { return int8Product; }

}  // namespace korvel::onnx

#else

namespace korvel::onnx {
PackedProductFn avx2PackedProduct() { return nullptr; }
PackedProductFn avx2HalfPackedProduct() { return nullptr; }
PackedProductFn avx2Int8PackedProduct() { return nullptr; }
}  // namespace korvel::onnx

#endif
