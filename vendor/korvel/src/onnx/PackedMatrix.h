#pragma once
// Constant right-hand matrices of products, stored for streaming through SIMD registers:
// column panels of kPanel floats, each panel's K rows contiguous; the last panel is as wide as
// the remaining columns rounded up to a multiple of 8 (zero-padded).
// Stored as 32-bit floats, or as halves (IEEE binary16) that the kernel widens to floats as it
// reads them: half the memory traffic for a matrix that has left the cache since its last use.
// The product kernel is chosen when the matrix is packed: AVX-512 or AVX2+FMA (+F16C for halves)
// where the CPU has them, portable otherwise.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "onnx/WeightArena.h"

namespace korvel::onnx {

class PackedMatrix;
using PackedProductFn = void (*)(const PackedMatrix& w, const float* x, int64_t rows, int64_t ldx, const float* bias, float* y,
                                 int64_t ldy);

class PackedMatrix {
 public:
  static constexpr int64_t kPanel = 64;

  PackedMatrix() = default;
  // src is [k, n] with row stride ld; transposed: src is [n, k] with row stride ld. With half set
  // the values are stored as halves, unless one of them is beyond the half range. The packed
  // values live in `arena` when one is given.
  PackedMatrix(const float* src, int64_t k, int64_t n, int64_t ld, bool transposed, bool half = false,
               WeightArena* arena = nullptr);

  // y[r, :] = x[r, :] * W (+ bias), rows with strides ldx and ldy.
  void multiply(const float* x, int64_t rows, int64_t ldx, const float* bias, float* y, int64_t ldy) const {
    fn_(*this, x, rows, ldx, bias, y, ldy);
  }
  int64_t k() const { return k_; }
  int64_t n() const { return n_; }
  bool half() const { return !halves_.empty(); }
  const float* panel(int64_t p) const { return data_.data() + p * kPanel * k_; }
  const uint16_t* halfPanel(int64_t p) const { return halves_.data() + p * kPanel * k_; }
  // Floats per row of panel p: kPanel, or the padded width of the last one.
  int64_t panelStride(int64_t p) const { return (p + 1) * kPanel <= n_ ? kPanel : ((n_ - p * kPanel) + 7) / 8 * 8; }
  size_t bytes() const { return sizeof(float) * data_.size() + sizeof(uint16_t) * halves_.size(); }

 private:
  int64_t k_ = 0, n_ = 0;
  WeightVector<float> data_;
  WeightVector<uint16_t> halves_;
  PackedProductFn fn_ = nullptr;
};

// The implementations, for floats and for halves. The SIMD ones are null where the build lacks
// their code; the choice between them follows onnx/Simd.h.
void portablePackedProduct(const PackedMatrix& w, const float* x, int64_t rows, int64_t ldx, const float* bias, float* y,
                           int64_t ldy);
void portableHalfPackedProduct(const PackedMatrix& w, const float* x, int64_t rows, int64_t ldx, const float* bias, float* y,
                               int64_t ldy);
PackedProductFn avx2PackedProduct();
PackedProductFn avx2HalfPackedProduct();
PackedProductFn avx512HalfPackedProduct();

}  // namespace korvel::onnx
