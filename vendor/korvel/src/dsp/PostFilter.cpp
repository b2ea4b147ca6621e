#include <algorithm>
#include <cmath>
#include <numbers>

#include "korvel/DFState.h"

namespace korvel {

void post_filter(std::span<const Complex32> noisy, std::span<Complex32> enhanced, float beta) noexcept {
    const std::size_t complete = std::min(noisy.size(), enhanced.size()) / 4 * 4;
    constexpr float half_pi = std::numbers::pi_v<float> / 2.0f;
    for (std::size_t f = 0; f < complete; ++f) {
        const float noisy_mag = std::hypot(noisy[f].real(), noisy[f].imag());
        const float enhanced_mag = std::hypot(enhanced[f].real(), enhanced[f].imag());
        const float g = std::clamp(enhanced_mag / (noisy_mag + 1e-12f), 1e-12f, 1.0f);
        const float g_sin = g * std::sin(half_pi * g);
        const float ratio = g / g_sin;
        const float pf = ((1.0f + beta) * g / (1.0f + beta * ratio * ratio)) / g;
        enhanced[f] = Complex32(enhanced[f].real() * pf, enhanced[f].imag() * pf);
    }
}

}  // namespace korvel
