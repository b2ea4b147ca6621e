#include "NCCore/Engines/DFN3LoadProbe.h"

#include <cmath>
#include <numbers>
#include <vector>

#include "korvel/deep_filter.h"

namespace wexlo {

std::optional<std::string> dfn3LoadProbeFailure(DFState* engine) {
    constexpr int rate = 48000;
    constexpr int frames = 100;
    constexpr double f0 = 140.0;
    constexpr int harmonics = 30;  // up to 4.2 kHz, where voiced speech has its energy
    const size_t hop = df_get_frame_length(engine);

    // 1/k amplitudes with a 4 Hz syllable-like envelope, scaled to -20 dBFS RMS.
    std::vector<float> signal(static_cast<size_t>(frames) * hop);
    double power = 0.0;
    for (size_t i = 0; i < signal.size(); ++i) {
        const double t = static_cast<double>(i) / rate;
        double v = 0.0;
        for (int k = 1; k <= harmonics; ++k) v += std::sin(2.0 * std::numbers::pi * f0 * k * t) / k;
        v *= 0.6 + 0.4 * std::sin(2.0 * std::numbers::pi * 4.0 * t);
        signal[i] = static_cast<float>(v);
        power += v * v;
    }
    const double scale = 0.1 / std::sqrt(power / static_cast<double>(signal.size()));
    for (float& s : signal) s = static_cast<float>(s * scale);

    const float floor = std::pow(10.0f, -90.0f / 20.0f);
    std::vector<float> out(hop);
    float peak = 0.0f;
    for (int f = 0; f < frames; ++f) {
        const float lsnr = df_process_frame(engine, signal.data() + static_cast<size_t>(f) * hop, out.data());
        if (!std::isfinite(lsnr)) return "its SNR estimate on a voiced test signal is not a number";
        for (float s : out) {
            if (!std::isfinite(s)) return "its output on a voiced test signal is not a number";
            peak = std::max(peak, std::fabs(s));
        }
    }
    if (peak < floor) return "its output on a voiced test signal at -20 dBFS stays below -90 dBFS";
    return std::nullopt;
}

}  // namespace wexlo
