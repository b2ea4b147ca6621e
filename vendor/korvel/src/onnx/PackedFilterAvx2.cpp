// Built with -mavx2 -mfma (see the library's CMakeLists); runs only after the CPU check.
#include "onnx/PackedFilter.h"

#if defined(__AVX2__) && defined(__FMA__)
#include <immintrin.h>

#include "onnx/Simd.h"

namespace korvel::onnx {
namespace {

constexpr int block_rows = static_cast<int>(PackedFilter::block_rows);

// One block of block_rows channels against nv vectors of pixels; with masked the last vector is partial.
// 6 x 2 accumulators, 2 pixel vectors and a broadcast fill 15 of the 16 registers.
template <int nv, bool masked>
void tile(const float* blk, int64_t k, const float* x, int64_t ldx, __m256i mask, int rows, float* y, int64_t ldy) {
    __m256 c[block_rows][nv];
    KORVEL_UNROLL
    for (int r = 0; r < block_rows; ++r) KORVEL_UNROLL
    for (int v = 0; v < nv; ++v) c[r][v] = _mm256_broadcast_ss(blk + k * block_rows + r);
    for (int64_t i = 0; i < k; ++i) {
        const float* xr = x + i * ldx;
        __m256 b[nv];
        KORVEL_UNROLL
        for (int v = 0; v < nv; ++v)
            b[v] = masked && v == nv - 1 ? _mm256_maskload_ps(xr + 8 * v, mask) : _mm256_loadu_ps(xr + 8 * v);
        const float* a = blk + i * block_rows;
        KORVEL_UNROLL
        for (int r = 0; r < block_rows; ++r) {
            const __m256 av = _mm256_broadcast_ss(a + r);
            KORVEL_UNROLL
            for (int v = 0; v < nv; ++v) c[r][v] = _mm256_fmadd_ps(av, b[v], c[r][v]);
        }
    }
    KORVEL_UNROLL
    for (int r = 0; r < block_rows; ++r)
        if (r < rows) KORVEL_UNROLL
    for (int v = 0; v < nv; ++v) {
        float* dst = y + r * ldy + 8 * v;
        if (masked && v == nv - 1)
            _mm256_maskstore_ps(dst, mask, c[r][v]);
        else
            _mm256_storeu_ps(dst, c[r][v]);
    }
}

void product(const PackedFilter& w, const float* x, int64_t ldx, int64_t cols, float* y, int64_t ldy) {
    const int64_t k = w.k(), m = w.m();
    const int64_t tail = cols % 8;
    alignas(32) int32_t lanes[8];
    for (int j = 0; j < 8; ++j) lanes[j] = j < tail ? -1 : 0;
    const __m256i mask = _mm256_load_si256(reinterpret_cast<const __m256i*>(lanes));
    // Pixel panels outermost: a panel of x stays in L1 while every channel block passes over it.
    for (int64_t c0 = 0; c0 < cols; c0 += 16) {
        const int64_t width = cols - c0 < 16 ? cols - c0 : 16;
        for (int64_t b = 0; b * block_rows < m; ++b) {
            const float* blk = w.block(b);
            const int rows = static_cast<int>(m - b * block_rows < block_rows ? m - b * block_rows : block_rows);
            float* yb = y + b * block_rows * ldy + c0;
            const float* xb = x + c0;
            if (width == 16)
                tile<2, false>(blk, k, xb, ldx, mask, rows, yb, ldy);
            else if (width > 8)
                tile<2, true>(blk, k, xb, ldx, mask, rows, yb, ldy);
            else if (width == 8)
                tile<1, false>(blk, k, xb, ldx, mask, rows, yb, ldy);
            else
                tile<1, true>(blk, k, xb, ldx, mask, rows, yb, ldy);
        }
    }
}

}  // namespace

FilterProductFn avx2_filter_product() { return product; }

}  // namespace korvel::onnx

#else

namespace korvel::onnx {
FilterProductFn avx2_filter_product() { return nullptr; }
}  // namespace korvel::onnx

#endif
