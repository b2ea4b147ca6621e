// Built with -mavx2 -mfma (see the library's CMakeLists); runs only after the CPU check.
#include "onnx/PackedMatrix.h"

#if defined(__AVX2__) && defined(__FMA__)
#include <immintrin.h>

#include <algorithm>

namespace korvel::onnx {
namespace {

void product(const PackedMatrix& w, const float* x, int64_t rows, int64_t ldx, const float* bias, float* y, int64_t ldy) {
  constexpr int64_t P = PackedMatrix::kPanel;
  const int64_t k = w.k(), n = w.n();
  for (int64_t p = 0; p * P < n; ++p) {
    const float* pw = w.panel(p);
    const int64_t c0 = p * P, width = std::min(P, n - c0);
    for (int64_t r = 0; r < rows; ++r) {
      const float* xr = x + r * ldx;
      alignas(32) float init[P] = {};
      if (bias) std::copy(bias + c0, bias + c0 + width, init);
      __m256 a0 = _mm256_load_ps(init), a1 = _mm256_load_ps(init + 8), a2 = _mm256_load_ps(init + 16),
             a3 = _mm256_load_ps(init + 24), a4 = _mm256_load_ps(init + 32), a5 = _mm256_load_ps(init + 40),
             a6 = _mm256_load_ps(init + 48), a7 = _mm256_load_ps(init + 56);
      for (int64_t i = 0; i < k; ++i) {
        const __m256 xv = _mm256_broadcast_ss(xr + i);
        const float* wr = pw + i * P;
        a0 = _mm256_fmadd_ps(xv, _mm256_loadu_ps(wr), a0);
        a1 = _mm256_fmadd_ps(xv, _mm256_loadu_ps(wr + 8), a1);
        a2 = _mm256_fmadd_ps(xv, _mm256_loadu_ps(wr + 16), a2);
        a3 = _mm256_fmadd_ps(xv, _mm256_loadu_ps(wr + 24), a3);
        a4 = _mm256_fmadd_ps(xv, _mm256_loadu_ps(wr + 32), a4);
        a5 = _mm256_fmadd_ps(xv, _mm256_loadu_ps(wr + 40), a5);
        a6 = _mm256_fmadd_ps(xv, _mm256_loadu_ps(wr + 48), a6);
        a7 = _mm256_fmadd_ps(xv, _mm256_loadu_ps(wr + 56), a7);
      }
      float* yr = y + r * ldy + c0;
      if (width == P) {
        _mm256_storeu_ps(yr, a0), _mm256_storeu_ps(yr + 8, a1), _mm256_storeu_ps(yr + 16, a2), _mm256_storeu_ps(yr + 24, a3);
        _mm256_storeu_ps(yr + 32, a4), _mm256_storeu_ps(yr + 40, a5), _mm256_storeu_ps(yr + 48, a6), _mm256_storeu_ps(yr + 56, a7);
      } else {
        alignas(32) float out[P];
        _mm256_store_ps(out, a0), _mm256_store_ps(out + 8, a1), _mm256_store_ps(out + 16, a2), _mm256_store_ps(out + 24, a3);
        _mm256_store_ps(out + 32, a4), _mm256_store_ps(out + 40, a5), _mm256_store_ps(out + 48, a6), _mm256_store_ps(out + 56, a7);
        std::copy(out, out + width, yr);
      }
    }
  }
}

}  // namespace

PackedProductFn avx2PackedProduct() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") ? product : nullptr;
}

}  // namespace korvel::onnx

#else

namespace korvel::onnx {
PackedProductFn avx2PackedProduct() { return nullptr; }
}  // namespace korvel::onnx

#endif
