#include <cmath>
#include <cstdint>

#include "korvel/DFState.h"

namespace korvel {

float calc_norm_alpha(std::uint32_t sr, std::size_t hop_size, float tau) {
    const float dt = static_cast<float>(hop_size) / static_cast<float>(sr);
    const float a = std::exp(-dt / tau);
    std::int64_t scale = 1000;
    for (int places = 3; places <= 9; ++places, scale *= 10) {
        const float s = static_cast<float>(scale);
        const float rounded = std::round(a * s) / s;
        if (rounded < 1.0f) {
            return rounded;
        }
    }
    return a;
}

}  // namespace korvel
