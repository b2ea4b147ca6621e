#include "korvel/DFState.h"

#include <fftw3.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>

#include "dsp/FftwPlanner.h"
#include "korvel/Fatal.h"

namespace korvel {

struct DFState::Fft {
    float* time = nullptr;          // fft_size samples
    fftwf_complex* freq = nullptr;  // freq_size bins
    fftwf_plan forward = nullptr;
    fftwf_plan inverse = nullptr;

    Fft(std::size_t fft_size, std::size_t freq_size) {
        const int n = static_cast<int>(fft_size);
        std::lock_guard lock(detail::fftw_planner_mutex());
        time = static_cast<float*>(fftwf_malloc(sizeof(float) * fft_size));
        freq = static_cast<fftwf_complex*>(fftwf_malloc(sizeof(fftwf_complex) * freq_size));
        if (time == nullptr || freq == nullptr) {
            fatal("Could not allocate FFT buffers");
        }
        // Measured plans ran no faster for these sizes (see the korvel-dsp benchmark) but cost
        // over a second of planning on a process's first state.
        forward = fftwf_plan_dft_r2c_1d(n, time, freq, FFTW_ESTIMATE);
        if (forward == nullptr) {
            fatal("FFT forward failed");
        }
        inverse = fftwf_plan_dft_c2r_1d(n, freq, time, FFTW_ESTIMATE);
        if (inverse == nullptr) {
            fatal("Error during fft_inverse: no plan for this transform size");
        }
        std::memset(time, 0, sizeof(float) * fft_size);
        std::memset(freq, 0, sizeof(fftwf_complex) * freq_size);
    }

    ~Fft() {
        std::lock_guard lock(detail::fftw_planner_mutex());
        fftwf_destroy_plan(inverse);
        fftwf_destroy_plan(forward);
        fftwf_free(freq);
        fftwf_free(time);
    }

    Fft(const Fft&) = delete;
    Fft& operator=(const Fft&) = delete;
};

namespace {

// Vorbis power-complementary window: w[i]^2 + w[i + n/2]^2 = 1.
std::vector<float> vorbis_window(std::size_t fft_size) {
    std::vector<float> window(fft_size);
    const double half = static_cast<double>(fft_size / 2);
    for (std::size_t i = 0; i < fft_size; ++i) {
        const double s = std::sin(0.5 * std::numbers::pi * (static_cast<double>(i) + 0.5) / half);
        window[i] = static_cast<float>(std::sin(0.5 * std::numbers::pi * s * s));
    }
    return window;
}

// first, first - span / (n - 1), ... down to first - span. The span is passed as written:
// 0.001f - 0.0001f is not 0.0009f in single precision.
std::vector<float> linear_ramp(std::size_t n, float first, float span) {
    std::vector<float> values(n);
    if (n == 1) {
        values[0] = first;  // a single value cannot be spaced
        return values;
    }
    const float step = span / static_cast<float>(n - 1);
    for (std::size_t i = 0; i < n; ++i) {
        values[i] = first - step * static_cast<float>(i);
    }
    return values;
}

}  // namespace

DFState::DFState(std::uint32_t sr, std::size_t fft_size, std::size_t hop_size, std::size_t nb_erb,
                 std::size_t min_nb_erb_freqs)
    : sr_(sr), fft_size_(fft_size), hop_size_(hop_size), freq_size_(fft_size / 2 + 1) {
    KORVEL_ASSERT(hop_size * 2 <= fft_size && fft_size > 0, "assertion failed: hop_size * 2 <= fft_size");
    erb_widths_ = erb_fb(sr, fft_size, nb_erb, min_nb_erb_freqs);
    fft_ = std::make_unique<Fft>(fft_size, freq_size_);
    analysis_mem_.assign(fft_size - hop_size, 0.0f);
    synthesis_mem_.assign(fft_size - hop_size, 0.0f);
    window_ = vorbis_window(fft_size);
    const float f = static_cast<float>(fft_size * fft_size);
    const float h = static_cast<float>(2 * hop_size);
    analysis_norm_ = 1.0f / (f / h);
}

DFState::~DFState() = default;
DFState::DFState(DFState&&) noexcept = default;
DFState& DFState::operator=(DFState&&) noexcept = default;

void DFState::init_mean_norm_state() { mean_norm_state_ = linear_ramp(erb_widths_.size(), -60.0f, 30.0f); }

void DFState::init_unit_norm_state(std::size_t nb_df) { unit_norm_state_ = linear_ramp(nb_df, 0.001f, 0.0009f); }

void DFState::frame_analysis(std::span<const float> input, std::span<Complex32> output) noexcept {
    const std::size_t hop = hop_size_;
    const std::size_t k = fft_size_ - hop;
    const std::size_t given = std::min(input.size(), hop);
    float* buf = fft_->time;
    const float* w = window_.data();
    float* mem = analysis_mem_.data();

    for (std::size_t i = 0; i < k; ++i) {
        buf[i] = mem[i] * w[i];
    }
    for (std::size_t j = 0; j < given; ++j) {
        buf[k + j] = input[j] * w[k + j];
    }
    std::fill(buf + k + given, buf + fft_size_, 0.0f);

    // The memory keeps the newest k input samples, oldest first.
    if (k != hop) {
        std::memmove(mem, mem + hop, sizeof(float) * (k - hop));
    }
    std::copy_n(input.data(), given, mem + (k - hop));
    std::fill(mem + (k - hop) + given, mem + k, 0.0f);

    fftwf_execute(fft_->forward);

    const std::size_t n = std::min(output.size(), freq_size_);
    const float norm = analysis_norm_;
    const fftwf_complex* freq = fft_->freq;
    for (std::size_t m = 0; m < n; ++m) {
        output[m] = Complex32(freq[m][0] * norm, freq[m][1] * norm);
    }
}

void DFState::frame_synthesis(std::span<Complex32> input, std::span<float> output) noexcept {
    const std::size_t hop = hop_size_;
    const std::size_t k = fft_size_ - hop;
    fftwf_complex* freq = fft_->freq;
    const std::size_t given = std::min(input.size(), freq_size_);
    for (std::size_t m = 0; m < given; ++m) {
        freq[m][0] = input[m].real();
        freq[m][1] = input[m].imag();
    }
    for (std::size_t m = given; m < freq_size_; ++m) {
        freq[m][0] = 0.0f;
        freq[m][1] = 0.0f;
    }
    // A real signal has no imaginary part at DC and Nyquist; whatever is there is dropped.
    freq[0][1] = 0.0f;
    freq[freq_size_ - 1][1] = 0.0f;

    fftwf_execute(fft_->inverse);  // overwrites freq, which is ours

    float* x = fft_->time;
    const float* w = window_.data();
    for (std::size_t i = 0; i < fft_size_; ++i) {
        x[i] *= w[i];
    }

    float* mem = synthesis_mem_.data();
    const std::size_t out_n = std::min(output.size(), hop);
    for (std::size_t j = 0; j < out_n; ++j) {
        output[j] = x[j] + mem[j];
    }

    if (k != hop) {
        std::memmove(mem, mem + hop, sizeof(float) * (k - hop));
    }
    const std::size_t split = k - hop;
    for (std::size_t j = 0; j < split; ++j) {
        mem[j] += x[hop + j];
    }
    std::copy_n(x + hop + split, hop, mem + split);
}

void DFState::feat_erb(std::span<const Complex32> input, float alpha, std::span<float> output) noexcept {
    const std::size_t bands = std::min(output.size(), erb_widths_.size());
    std::size_t start = 0;
    for (std::size_t b = 0; b < bands; ++b) {
        const std::size_t width = erb_widths_[b];
        const std::size_t end = std::min(start + width, input.size());
        float power = 0.0f;
        if (start < end) {
            const float inv = 1.0f / static_cast<float>(width);
            for (std::size_t f = start; f < end; ++f) {
                const float re = input[f].real();
                const float im = input[f].imag();
                power += (re * re + im * im) * inv;
            }
        }
        output[b] = 10.0f * std::log10(power + 1e-10f);
        start += width;
    }

    const std::size_t normed = std::min(bands, mean_norm_state_.size());
    const float keep = alpha;
    const float take = 1.0f - alpha;
    for (std::size_t b = 0; b < normed; ++b) {
        float& mean = mean_norm_state_[b];
        mean = output[b] * take + mean * keep;
        output[b] = (output[b] - mean) / 40.0f;
    }
}

void DFState::feat_spec(std::span<const Complex32> input, float alpha, std::span<Complex32> output) noexcept {
    const std::size_t n = std::min(input.size(), output.size());
    std::copy_n(input.data(), n, output.data());
    const std::size_t normed = std::min(n, unit_norm_state_.size());
    const float take = 1.0f - alpha;
    for (std::size_t f = 0; f < normed; ++f) {
        const double re = output[f].real();
        const double im = output[f].imag();
        // Correctly rounded hypot for floats: the double sum cannot overflow or lose bits.
        const float magnitude = static_cast<float>(std::sqrt(re * re + im * im));
        float& state = unit_norm_state_[f];
        state = magnitude * take + state * alpha;
        const float scale = std::sqrt(state);
        output[f] = Complex32(output[f].real() / scale, output[f].imag() / scale);
    }
}

}  // namespace korvel
