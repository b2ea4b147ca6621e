// Built with -mavx2 -mfma -mf16c (see the library's CMakeLists); runs only after the CPU check.
#include "onnx/PackedMatrix.h"

#if defined(__AVX2__) && defined(__FMA__) && defined(__F16C__)
#include <immintrin.h>

#include "onnx/Simd.h"

#include <algorithm>

namespace korvel::onnx {
namespace {

// One row against one panel of nv vectors (stride nv * 8 floats per K row).
template <int nv>
void panel_row(const float* pw, int64_t k, const float* xr, const float* bias, float* yr, int64_t width) {
    alignas(32) float buf[nv * 8] = {};
    if (bias) std::copy(bias, bias + width, buf);
    __m256 acc[nv];
    KORVEL_UNROLL
    for (int v = 0; v < nv; ++v) acc[v] = _mm256_load_ps(buf + 8 * v);
    for (int64_t i = 0; i < k; ++i) {
        const __m256 xv = _mm256_broadcast_ss(xr + i);
        const float* wr = pw + i * nv * 8;
        KORVEL_UNROLL
        for (int v = 0; v < nv; ++v) acc[v] = _mm256_fmadd_ps(xv, _mm256_loadu_ps(wr + 8 * v), acc[v]);
    }
    if (width == nv * 8) {
        KORVEL_UNROLL
        for (int v = 0; v < nv; ++v) _mm256_storeu_ps(yr + 8 * v, acc[v]);
        return;
    }
    KORVEL_UNROLL
    for (int v = 0; v < nv; ++v) _mm256_store_ps(buf + 8 * v, acc[v]);
    std::copy(buf, buf + width, yr);
}

// The same with the panel stored as halves, widened eight at a time as they are read.
template <int nv>
void half_panel_row(const uint16_t* pw, int64_t k, const float* xr, const float* bias, float* yr, int64_t width) {
    alignas(32) float buf[nv * 8] = {};
    if (bias) std::copy(bias, bias + width, buf);
    __m256 acc[nv];
    KORVEL_UNROLL
    for (int v = 0; v < nv; ++v) acc[v] = _mm256_load_ps(buf + 8 * v);
    for (int64_t i = 0; i < k; ++i) {
        const __m256 xv = _mm256_broadcast_ss(xr + i);
        const uint16_t* wr = pw + i * nv * 8;
        KORVEL_UNROLL
        for (int v = 0; v < nv; ++v) {
            const __m256 wv = _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(wr + 8 * v)));
            acc[v] = _mm256_fmadd_ps(xv, wv, acc[v]);
        }
    }
    if (width == nv * 8) {
        KORVEL_UNROLL
        for (int v = 0; v < nv; ++v) _mm256_storeu_ps(yr + 8 * v, acc[v]);
        return;
    }
    KORVEL_UNROLL
    for (int v = 0; v < nv; ++v) _mm256_store_ps(buf + 8 * v, acc[v]);
    std::copy(buf, buf + width, yr);
}

// The same with the panel stored as 8-bit integers, widened eight at a time as they are read; the
// column scales multiply the sums once, and the bias is added after them.
template <int nv>
void int8_panel_row(const int8_t* pw, const float* scale, int64_t k, const float* xr, const float* bias, float* yr,
                    int64_t width) {
    alignas(32) float buf[nv * 8] = {};
    if (bias) std::copy(bias, bias + width, buf);
    __m256 acc[nv];
    KORVEL_UNROLL
    for (int v = 0; v < nv; ++v) acc[v] = _mm256_setzero_ps();
    for (int64_t i = 0; i < k; ++i) {
        const __m256 xv = _mm256_broadcast_ss(xr + i);
        const int8_t* wr = pw + i * nv * 8;
        KORVEL_UNROLL
        for (int v = 0; v < nv; ++v) {
            const __m128i q = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(wr + 8 * v));
            acc[v] = _mm256_fmadd_ps(xv, _mm256_cvtepi32_ps(_mm256_cvtepi8_epi32(q)), acc[v]);
        }
    }
    KORVEL_UNROLL
    for (int v = 0; v < nv; ++v)
        acc[v] = _mm256_fmadd_ps(acc[v], _mm256_loadu_ps(scale + 8 * v), _mm256_load_ps(buf + 8 * v));
    if (width == nv * 8) {
        KORVEL_UNROLL
        for (int v = 0; v < nv; ++v) _mm256_storeu_ps(yr + 8 * v, acc[v]);
        return;
    }
    KORVEL_UNROLL
    for (int v = 0; v < nv; ++v) _mm256_store_ps(buf + 8 * v, acc[v]);
    std::copy(buf, buf + width, yr);
}

using PanelRowFn = void (*)(const float*, int64_t, const float*, const float*, float*, int64_t);
constexpr PanelRowFn panel_rows[] = {panel_row<1>, panel_row<2>, panel_row<3>, panel_row<4>,
                                     panel_row<5>, panel_row<6>, panel_row<7>, panel_row<8>};
using HalfPanelRowFn = void (*)(const uint16_t*, int64_t, const float*, const float*, float*, int64_t);
constexpr HalfPanelRowFn half_panel_rows[] = {half_panel_row<1>, half_panel_row<2>, half_panel_row<3>,
                                              half_panel_row<4>, half_panel_row<5>, half_panel_row<6>,
                                              half_panel_row<7>, half_panel_row<8>};
using Int8PanelRowFn = void (*)(const int8_t*, const float*, int64_t, const float*, const float*, float*, int64_t);
constexpr Int8PanelRowFn int8_panel_rows[] = {int8_panel_row<1>, int8_panel_row<2>, int8_panel_row<3>,
                                              int8_panel_row<4>, int8_panel_row<5>, int8_panel_row<6>,
                                              int8_panel_row<7>, int8_panel_row<8>};
static_assert(PackedMatrix::panel_width == 64, "panel_row covers panels of up to 8 vectors");

void product(const PackedMatrix& w, const float* x, int64_t rows, int64_t ldx, const float* bias, float* y,
             int64_t ldy) {
    constexpr int64_t panel_width = PackedMatrix::panel_width;
    const int64_t k = w.k(), n = w.n();
    for (int64_t p = 0; p * panel_width < n; ++p) {
        const int64_t c0 = p * panel_width, width = std::min(panel_width, n - c0);
        const PanelRowFn row = panel_rows[w.panel_stride(p) / 8 - 1];
        for (int64_t r = 0; r < rows; ++r)
            row(w.panel(p), k, x + r * ldx, bias ? bias + c0 : nullptr, y + r * ldy + c0, width);
    }
}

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

PackedProductFn avx2_packed_product() { return product; }
PackedProductFn avx2_half_packed_product() { return half_product; }
PackedProductFn avx2_int8_packed_product() { return int8_product; }

}  // namespace korvel::onnx

#else

namespace korvel::onnx {
PackedProductFn avx2_packed_product() { return nullptr; }
PackedProductFn avx2_half_packed_product() { return nullptr; }
PackedProductFn avx2_int8_packed_product() { return nullptr; }
}  // namespace korvel::onnx

#endif
