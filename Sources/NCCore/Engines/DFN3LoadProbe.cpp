#include "NCCore/Engines/DFN3LoadProbe.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <vector>

#include "korvel/deep_filter.h"

namespace wexlo {

std::optional<std::string> dfn3LoadProbeFailure(DFState* engine) {
    constexpr int rate = 48000;
    constexpr int frames = 100;
    constexpr int period = 320;    // 150 Hz: a whole number of samples, so one period is computed and repeated
    constexpr int harmonics = 30;  // up to 4.5 kHz, where voiced speech has its energy
    const size_t hop = df_get_frame_length(engine);

    std::vector<double> cycle(period);
    for (int i = 0; i < period; ++i) {
        for (int k = 1; k <= harmonics; ++k) cycle[i] += std::sin(2.0 * std::numbers::pi * k * i / period) / k;
    }
    // 1/k amplitudes under a 4 Hz syllable-like envelope, scaled to -20 dBFS RMS.
    std::vector<float> signal(static_cast<size_t>(frames) * hop);
    double power = 0.0;
    for (size_t i = 0; i < signal.size(); ++i) {
        const double envelope = 0.6 + 0.4 * std::sin(2.0 * std::numbers::pi * 4.0 * static_cast<double>(i) / rate);
        const double v = cycle[i % period] * envelope;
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
