#include "onnx/Activations.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "onnx/Simd.h"

namespace korvel::onnx {
namespace {

// Same range reduction and polynomial as the AVX2 code, so both paths agree to rounding.
inline float exp_clamped(float x) {
    if (std::isnan(x)) return x;
    x = std::clamp(x, -87.3f, 88.3f);  // keeps 2^n a normal float
    const float n = std::floor(x * 1.44269504088896341f + 0.5f);
    float r = x - n * 0.693359375f;
    r = r - n * -2.12194440e-4f;
    const float r2 = r * r;
    float p = 1.9875691500e-4f;
    p = p * r + 1.3981999507e-3f;
    p = p * r + 8.3334519073e-3f;
    p = p * r + 4.1665795894e-2f;
    p = p * r + 1.6666665459e-1f;
    p = p * r + 5.0000001201e-1f;
    p = p * r2 + r + 1.f;
    const int32_t bits = (static_cast<int32_t>(n) + 127) << 23;
    float scale;
    std::memcpy(&scale, &bits, sizeof scale);
    return p * scale;
}

inline float tanh_one(float x) {
    const float a = std::fabs(x);
    if (a < 0.625f) {
        const float z = x * x;
        float p = -5.70498872745e-3f;
        p = p * z + 2.06390887954e-2f;
        p = p * z - 5.37397155531e-2f;
        p = p * z + 1.33314422036e-1f;
        p = p * z - 3.33332819422e-1f;
        return p * z * x + x;
    }
    const float t = 1.f - 2.f / (exp_clamped(2.f * a) + 1.f);
    return std::copysign(t, x);
}

void sigmoid_portable(const float* x, float* y, int64_t n) {
    for (int64_t i = 0; i < n; ++i) y[i] = 1.f / (1.f + exp_clamped(-x[i]));
}

void tanh_portable(const float* x, float* y, int64_t n) {
    for (int64_t i = 0; i < n; ++i) y[i] = tanh_one(x[i]);
}

}  // namespace

Activations portable_activations() { return {sigmoid_portable, tanh_portable}; }

Activations activations() {
    if (avx2_allowed()) {
        const Activations simd = avx2_activations();
        if (simd.sigmoid && simd.tanh) return simd;
    }
    return portable_activations();
}

}  // namespace korvel::onnx
