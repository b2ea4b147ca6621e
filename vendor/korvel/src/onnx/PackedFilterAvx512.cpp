// Built with -mavx512f -mavx2 -mfma (see the library's CMakeLists); runs only after the CPU check.
#include "onnx/PackedFilter.h"

#if defined(__AVX512F__) && defined(__FMA__)
#include <immintrin.h>

#include "onnx/Simd.h"

namespace korvel::onnx {
namespace {

constexpr int block_rows = static_cast<int>(PackedFilter::block_rows);

// nb consecutive blocks of block_rows channels against nv vectors of 16 pixels, the last vector masked.
// Two blocks keep at least 12 independent sums in flight, enough to hide the FMA latency; at
// most 24 sums, 2 pixel vectors and a broadcast fit the 32 registers.
template <int nv, int nb>
void tile(const PackedFilter& w, int64_t b0, const float* x, int64_t ldx, __mmask16 last, float* y, int64_t ldy) {
    const int64_t k = w.k();
    const float* blk[nb];
    KORVEL_UNROLL
    for (int j = 0; j < nb; ++j) blk[j] = w.block(b0 + j);
    __m512 c[nb * block_rows][nv];
    KORVEL_UNROLL
    for (int j = 0; j < nb; ++j) KORVEL_UNROLL
    for (int r = 0; r < block_rows; ++r) KORVEL_UNROLL
    for (int v = 0; v < nv; ++v) c[j * block_rows + r][v] = _mm512_set1_ps(blk[j][k * block_rows + r]);
    for (int64_t i = 0; i < k; ++i) {
        const float* xr = x + i * ldx;
        __m512 b[nv];
        KORVEL_UNROLL
        for (int v = 0; v < nv; ++v) b[v] = _mm512_maskz_loadu_ps(v == nv - 1 ? last : __mmask16(0xFFFF), xr + 16 * v);
        KORVEL_UNROLL
        for (int j = 0; j < nb; ++j) {
            const float* a = blk[j] + i * block_rows;
            KORVEL_UNROLL
            for (int r = 0; r < block_rows; ++r) {
                const __m512 av = _mm512_set1_ps(a[r]);
                KORVEL_UNROLL
                for (int v = 0; v < nv; ++v)
                    c[j * block_rows + r][v] = _mm512_fmadd_ps(av, b[v], c[j * block_rows + r][v]);
            }
        }
    }
    const int64_t rows = w.m() - b0 * block_rows < nb * block_rows ? w.m() - b0 * block_rows : nb * block_rows;
    KORVEL_UNROLL
    for (int r = 0; r < nb * block_rows; ++r)
        if (r < rows) KORVEL_UNROLL
    for (int v = 0; v < nv; ++v)
        _mm512_mask_storeu_ps(y + (b0 * block_rows + r) * ldy + 16 * v, v == nv - 1 ? last : __mmask16(0xFFFF),
                              c[r][v]);
}

template <int nv>
void blocks(const PackedFilter& w, const float* x, int64_t ldx, __mmask16 last, float* y, int64_t ldy) {
    const int64_t nb = (w.m() + block_rows - 1) / block_rows;
    int64_t b = 0;
    for (; b + 2 <= nb; b += 2) tile<nv, 2>(w, b, x, ldx, last, y, ldy);
    if (b < nb) tile<nv, 1>(w, b, x, ldx, last, y, ldy);
}

FilterProductFn narrow = nullptr;

void product(const PackedFilter& w, const float* x, int64_t ldx, int64_t cols, float* y, int64_t ldy) {
    // Eight pixels or fewer would leave half of every vector empty.
    if (cols <= 8) return narrow(w, x, ldx, cols, y, ldy);
    for (int64_t c0 = 0; c0 < cols; c0 += 32) {
        const int64_t width = cols - c0 < 32 ? cols - c0 : 32;
        const int64_t last_lanes = width > 16 ? width - 16 : width;
        const __mmask16 last = static_cast<__mmask16>((1u << last_lanes) - 1u);
        if (width > 16)
            blocks<2>(w, x + c0, ldx, last, y + c0, ldy);
        else
            blocks<1>(w, x + c0, ldx, last, y + c0, ldy);
    }
}

}  // namespace

FilterProductFn avx512_filter_product() {
    narrow = avx2_filter_product();
    return narrow ? product : nullptr;
}

}  // namespace korvel::onnx

#else

namespace korvel::onnx {
FilterProductFn avx512_filter_product() { return nullptr; }
}  // namespace korvel::onnx

#endif
