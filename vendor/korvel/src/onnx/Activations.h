#pragma once
// Logistic sigmoid and hyperbolic tangent over arrays, the activations of recurrent layers and of
// most output layers. Both are accurate to a few ulp (exp by range reduction to [-ln2/2, ln2/2]
// and a degree-6 polynomial; tanh near zero by an odd polynomial, so small inputs keep their
// relative precision). y may equal x.
#include <cstdint>

namespace korvel::onnx {

using ActivationFn = void (*)(const float* x, float* y, int64_t n);

struct Activations {
    ActivationFn sigmoid;
    ActivationFn tanh;
};

// The implementations for kernels built now: AVX2 where allowed (onnx/Simd.h), portable otherwise.
Activations activations();

Activations portable_activations();
// Null members where the build lacks the AVX2 code.
Activations avx2_activations();

}  // namespace korvel::onnx
