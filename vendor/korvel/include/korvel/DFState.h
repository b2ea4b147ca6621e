#pragma once

#include <complex>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace korvel {

using Complex32 = std::complex<float>;

// Band widths (in bins) of the ERB filter bank; they always add up to fft_size / 2 + 1.
// Throws std::invalid_argument when sr, fft_size or nb_erb is 0, or when no layout with
// `min_nb_erb_freqs` bins per band fits the spectrum.
std::vector<std::size_t> erb_fb(std::uint32_t sr, std::size_t fft_size, std::size_t nb_erb,
                                std::size_t min_nb_erb_freqs);

// Smoothing factor of both feature normalisations for a time constant `tau` in seconds:
// exp(-hop/sr/tau) rounded to the fewest decimals (at least three) that keep it below 1.
// When even nine decimals round to 1, the unrounded factor is returned.
float calc_norm_alpha(std::uint32_t sr, std::size_t hop_size, float tau);

// Scales each ERB band of `spec` in place by its gain; bands start at bin 0 and follow
// `erb_widths`. Bins past the last band that has both a gain and a width are left as they are.
void apply_erb_gains(std::span<Complex32> spec, std::span<const float> gains,
                     std::span<const std::size_t> erb_widths) noexcept;

// Deep filter. `history` holds spectra oldest first, each `channels` x `n_freqs` bins
// (channel-major); `coefs` holds `channels` x `nb_df` x `df_order` complex taps. Bins
// 0 .. nb_df-1 of every channel of `output` (`channels` x `n_freqs` bins) are replaced by
// sum over k of history[k][c][f] * coefs[c][f][k]; bins from nb_df up are not touched.
// Each history entry must hold `channels` x `n_freqs` bins. An empty history stops the
// process.
void df(std::span<const Complex32* const> history, std::size_t channels, std::span<const Complex32> coefs,
        std::size_t nb_df, std::size_t df_order, std::size_t n_freqs, std::span<Complex32> output) noexcept;

// Post-filter over complete groups of four bins of `enhanced`, scaled in place; beta 0 is
// the identity. A trailing group of fewer than four bins is left unchanged.
void post_filter(std::span<const Complex32> noisy, std::span<Complex32> enhanced, float beta) noexcept;

// STFT state of one audio channel: windowed real-FFT analysis with a fixed hop, overlap-add
// synthesis, the ERB band layout and the running normalisations of both network features.
// Everything is allocated in the constructor; the per-frame calls never allocate, lock or
// throw. One thread at a time.
class DFState {
public:
    // Stops the process with "assertion failed: hop_size * 2 <= fft_size" when the hop
    // exceeds half the window (and when fft_size is 0). Throws std::invalid_argument for a
    // band layout erb_fb rejects.
    DFState(std::uint32_t sr, std::size_t fft_size, std::size_t hop_size, std::size_t nb_erb,
            std::size_t min_nb_erb_freqs);
    ~DFState();
    DFState(DFState&&) noexcept;
    DFState& operator=(DFState&&) noexcept;
    DFState(const DFState&) = delete;
    DFState& operator=(const DFState&) = delete;

    // Evenly spaced from -60 dB down to -90 dB over nb_erb bands.
    void init_mean_norm_state();
    // Evenly spaced from 0.001 down to 0.0001 over nb_df bins.
    void init_unit_norm_state(std::size_t nb_df);

    // hop_size new samples -> freq_size bins (overwritten).
    void frame_analysis(std::span<const float> input, std::span<Complex32> output) noexcept;
    // freq_size bins -> hop_size samples (overwritten). `input` is used as scratch.
    void frame_synthesis(std::span<Complex32> input, std::span<float> output) noexcept;

    // ERB band energies in dB, mean-normalised: freq_size bins -> nb_erb values.
    void feat_erb(std::span<const Complex32> input, float alpha, std::span<float> output) noexcept;
    // Unit-normalised low band: the first nb_df bins -> nb_df bins.
    void feat_spec(std::span<const Complex32> input, float alpha, std::span<Complex32> output) noexcept;

    std::uint32_t sr() const noexcept { return sr_; }
    std::size_t fft_size() const noexcept { return fft_size_; }
    std::size_t hop_size() const noexcept { return hop_size_; }
    std::size_t freq_size() const noexcept { return freq_size_; }
    std::size_t nb_erb() const noexcept { return erb_widths_.size(); }
    std::span<const std::size_t> erb_widths() const noexcept { return erb_widths_; }
    std::span<const float> window() const noexcept { return window_; }
    float analysis_norm() const noexcept { return analysis_norm_; }
    std::span<const float> mean_norm_state() const noexcept { return mean_norm_state_; }
    std::span<const float> unit_norm_state() const noexcept { return unit_norm_state_; }
    std::span<const float> analysis_mem() const noexcept { return analysis_mem_; }
    std::span<const float> synthesis_mem() const noexcept { return synthesis_mem_; }

private:
    struct Fft;  // plans and their aligned scratch buffers

    std::uint32_t sr_;
    std::size_t fft_size_;
    std::size_t hop_size_;
    std::size_t freq_size_;
    std::unique_ptr<Fft> fft_;
    std::vector<float> analysis_mem_;
    std::vector<float> synthesis_mem_;
    std::vector<std::size_t> erb_widths_;
    std::vector<float> window_;
    float analysis_norm_;
    std::vector<float> mean_norm_state_;
    std::vector<float> unit_norm_state_;
};

}  // namespace korvel
