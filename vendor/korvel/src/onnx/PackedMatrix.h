#pragma once
// Constant right-hand matrices of products, stored for streaming through SIMD registers:
// column panels of panel_width floats, each panel's K rows contiguous; the last panel is as wide as
// the remaining columns rounded up to a multiple of 8 (zero-padded).
// Stored as 32-bit floats, as halves (IEEE binary16) or as 8-bit integers with one scale per
// column; the kernel widens them to floats as it reads them and computes in floats: a half or a
// quarter of the memory traffic for a matrix that has left the cache since its last use.
// The product kernel is chosen when the matrix is packed: AVX-512 or AVX2+FMA (+F16C for halves)
// where the CPU has them, portable otherwise.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "korvel/onnx/StreamingModel.h"
#include "onnx/WeightArena.h"

namespace korvel::onnx {

class PackedMatrix;
using PackedProductFn = void (*)(const PackedMatrix& w, const float* x, int64_t rows, int64_t ldx, const float* bias,
                                 float* y, int64_t ldy);

class PackedMatrix {
public:
    static constexpr int64_t panel_width = 64;

    PackedMatrix() = default;
    // src is [k, n] with row stride ld; transposed: src is [n, k] with row stride ld. `storage`
    // fp16 or int8 stores the values in that form, unless one of them is beyond what it can hold
    // (beyond the half range; not finite): then the matrix keeps floats. The packed values live in
    // `arena` when one is given.
    PackedMatrix(const float* src, int64_t k, int64_t n, int64_t ld, bool transposed,
                 WeightPrecision storage = WeightPrecision::fp32, WeightArena* arena = nullptr);

    // y[r, :] = x[r, :] * W (+ bias), rows with strides ldx and ldy.
    void multiply(const float* x, int64_t rows, int64_t ldx, const float* bias, float* y, int64_t ldy) const {
        fn_(*this, x, rows, ldx, bias, y, ldy);
    }
    int64_t k() const { return k_; }
    int64_t n() const { return n_; }
    // What the values are stored as (never `automatic`).
    WeightPrecision storage() const {
        if (!halves_.empty()) return WeightPrecision::fp16;
        return ints_.empty() ? WeightPrecision::fp32 : WeightPrecision::int8;
    }
    const float* panel(int64_t p) const { return data_.data() + p * panel_width * k_; }
    const uint16_t* half_panel(int64_t p) const { return halves_.data() + p * panel_width * k_; }
    // 8-bit storage: column c of the matrix is int8Panel(c / panel_width)[i * panel_stride + c % panel_width]
    // times scales(c / panel_width)[c % panel_width] (one scale per packed column, the padding zero).
    const int8_t* int8_panel(int64_t p) const { return ints_.data() + p * panel_width * k_; }
    const float* scales(int64_t p) const { return scales_.data() + p * panel_width; }
    // Floats per row of panel p: panel_width, or the padded width of the last one.
    int64_t panel_stride(int64_t p) const {
        return (p + 1) * panel_width <= n_ ? panel_width : ((n_ - p * panel_width) + 7) / 8 * 8;
    }
    size_t bytes() const {
        return sizeof(float) * (data_.size() + scales_.size()) + sizeof(uint16_t) * halves_.size() + ints_.size();
    }

private:
    int64_t k_ = 0, n_ = 0;
    WeightVector<float> data_;
    WeightVector<uint16_t> halves_;
    WeightVector<int8_t> ints_;
    WeightVector<float> scales_;
    PackedProductFn fn_ = nullptr;
};

// The implementations, for floats, halves and 8-bit integers. The SIMD ones are null where the build lacks
// their code; the choice between them follows onnx/Simd.h.
void portable_packed_product(const PackedMatrix& w, const float* x, int64_t rows, int64_t ldx, const float* bias,
                             float* y, int64_t ldy);
void portable_half_packed_product(const PackedMatrix& w, const float* x, int64_t rows, int64_t ldx, const float* bias,
                                  float* y, int64_t ldy);
void portable_int8_packed_product(const PackedMatrix& w, const float* x, int64_t rows, int64_t ldx, const float* bias,
                                  float* y, int64_t ldy);
PackedProductFn avx2_packed_product();
PackedProductFn avx2_half_packed_product();
PackedProductFn avx2_int8_packed_product();
PackedProductFn avx512_half_packed_product();
PackedProductFn avx512_int8_packed_product();

}  // namespace korvel::onnx
