#pragma once
// Constant right-hand matrices of products, stored for streaming through SIMD registers:
// column panels of kPanel floats, each panel's K rows contiguous; the last panel is as wide as
// the remaining columns rounded up to a multiple of 8 (zero-padded).
// The product kernel is chosen when the matrix is packed: AVX2+FMA where the CPU has it,
// portable otherwise.
#include <cstddef>
#include <cstdint>
#include <vector>

namespace korvel::onnx {

class PackedMatrix;
using PackedProductFn = void (*)(const PackedMatrix& w, const float* x, int64_t rows, int64_t ldx, const float* bias, float* y,
                                 int64_t ldy);

class PackedMatrix {
 public:
  static constexpr int64_t kPanel = 64;

  PackedMatrix() = default;
  // src is [k, n] with row stride ld; transposed: src is [n, k] with row stride ld.
  PackedMatrix(const float* src, int64_t k, int64_t n, int64_t ld, bool transposed);

  // y[r, :] = x[r, :] * W (+ bias), rows with strides ldx and ldy.
  void multiply(const float* x, int64_t rows, int64_t ldx, const float* bias, float* y, int64_t ldy) const {
    fn_(*this, x, rows, ldx, bias, y, ldy);
  }
  int64_t k() const { return k_; }
  int64_t n() const { return n_; }
  const float* panel(int64_t p) const { return data_.data() + p * kPanel * k_; }
  // Floats per row of panel p: kPanel, or the padded width of the last one.
  int64_t panelStride(int64_t p) const { return (p + 1) * kPanel <= n_ ? kPanel : ((n_ - p * kPanel) + 7) / 8 * 8; }
  size_t bytes() const { return sizeof(float) * data_.size(); }

 private:
  int64_t k_ = 0, n_ = 0;
  std::vector<float> data_;
  PackedProductFn fn_ = nullptr;
};

// The two implementations. avx2PackedProduct() is null where the build lacks the AVX2 code; the
// choice between them follows onnx/Simd.h.
void portablePackedProduct(const PackedMatrix& w, const float* x, int64_t rows, int64_t ldx, const float* bias, float* y,
                           int64_t ldy);
PackedProductFn avx2PackedProduct();

}  // namespace korvel::onnx
