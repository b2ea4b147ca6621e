#include <algorithm>

#include "korvel/DFState.h"
#include "korvel/Fatal.h"

namespace korvel {

void df(std::span<const Complex32* const> history, std::size_t channels, std::span<const Complex32> coefs,
        std::size_t nb_df, std::size_t df_order, std::size_t n_freqs, std::span<Complex32> output) noexcept {
    if (history.empty()) {
        fatal("deep filter called without spectrum history");
    }
    if (n_freqs == 0) {
        return;
    }
    const std::size_t bins = std::min(nb_df, n_freqs);
    const std::size_t out_channels = std::min(channels, output.size() / n_freqs);
    for (std::size_t c = 0; c < out_channels; ++c) {
        std::fill_n(output.begin() + static_cast<std::ptrdiff_t>(c * n_freqs), bins, Complex32{});
    }

    const std::size_t per_channel = nb_df * df_order;
    const std::size_t coef_channels = per_channel == 0 ? 0 : coefs.size() / per_channel;
    const std::size_t filtered = std::min(out_channels, coef_channels);
    const std::size_t taps = std::min(history.size(), df_order);
    for (std::size_t k = 0; k < taps; ++k) {
        for (std::size_t c = 0; c < filtered; ++c) {
            const Complex32* x = history[k] + c * n_freqs;
            const Complex32* w = coefs.data() + c * per_channel + k;
            Complex32* y = output.data() + c * n_freqs;
            for (std::size_t f = 0; f < bins; ++f) {
                // Spelled out: std::complex's operator* takes a slow path for inf/nan checks.
                const float xr = x[f].real();
                const float xi = x[f].imag();
                const float cr = w[f * df_order].real();
                const float ci = w[f * df_order].imag();
                y[f] = Complex32(y[f].real() + (xr * cr - xi * ci), y[f].imag() + (xr * ci + xi * cr));
            }
        }
    }
}

}  // namespace korvel
