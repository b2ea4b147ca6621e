#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numeric>
#include <stdexcept>
#include <string>

#include "korvel/DFState.h"

namespace korvel {
namespace {

constexpr float erb_scale = 9.265f;
constexpr float erb_freq = 228.84552f;  // 24.7 * 9.265

float freq_to_erb(float hz) { return erb_scale * std::log(1.0f + hz / erb_freq); }
float erb_to_freq(float erb) { return erb_freq * (std::exp(erb / erb_scale) - 1.0f); }

}  // namespace

std::vector<std::size_t> erb_fb(std::uint32_t sr, std::size_t fft_size, std::size_t nb_erb,
                                std::size_t min_nb_erb_freqs) {
    if (sr == 0 || fft_size == 0 || nb_erb == 0) {
        throw std::invalid_argument("ERB filter bank needs a sample rate, an FFT size and at least one band");
    }
    const std::size_t freq_size = fft_size / 2 + 1;
    const float erb_high = freq_to_erb(static_cast<float>(sr / 2));
    const float step = erb_high / static_cast<float>(nb_erb);
    const float bin_width = static_cast<float>(sr) / static_cast<float>(fft_size);
    const auto min_width = static_cast<std::int64_t>(min_nb_erb_freqs);

    std::vector<std::int64_t> widths(nb_erb);
    std::int64_t prev = 0;  // upper bin reached so far
    std::int64_t over = 0;  // bins earlier bands borrowed from later ones
    for (std::size_t b = 1; b <= nb_erb; ++b) {
        const float upper_hz = erb_to_freq(static_cast<float>(b) * step);
        const auto fb = static_cast<std::int64_t>(std::round(upper_hz / bin_width));
        std::int64_t n = fb - prev - over;
        if (n < min_width) {
            over = min_width - n;
            n = min_width;
        } else {
            over = 0;
        }
        widths[b - 1] = n;
        prev = fb;
    }

    widths.back() += 1;  // the Nyquist bin
    const std::int64_t excess =
        std::accumulate(widths.begin(), widths.end(), std::int64_t{0}) - static_cast<std::int64_t>(freq_size);
    widths.back() -= excess;
    if (widths.back() < 0) {
        throw std::invalid_argument("ERB filter bank does not fit: " + std::to_string(nb_erb) + " bands of at least " +
                                    std::to_string(min_nb_erb_freqs) + " bins exceed " + std::to_string(freq_size) +
                                    " bins");
    }
    return {widths.begin(), widths.end()};
}

void apply_erb_gains(std::span<Complex32> spec, std::span<const float> gains,
                     std::span<const std::size_t> erb_widths) noexcept {
    const std::size_t bands = std::min(gains.size(), erb_widths.size());
    std::size_t start = 0;
    for (std::size_t b = 0; b < bands && start < spec.size(); ++b) {
        const std::size_t end = std::min(start + erb_widths[b], spec.size());
        const float gain = gains[b];
        for (std::size_t f = start; f < end; ++f) {
            spec[f] = Complex32(spec[f].real() * gain, spec[f].imag() * gain);
        }
        start = end;
    }
}

}  // namespace korvel
