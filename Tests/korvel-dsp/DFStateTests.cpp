#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "korvel/DFState.h"

namespace korvel {
namespace {

std::vector<float> random_signal(std::size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    std::vector<float> x(n);
    for (float& v : x) {
        v = dist(rng);
    }
    return x;
}

TEST(DFStateTest, WindowIsPowerComplementaryAndNormMatchesHop) {
    DFState state(48000, 960, 480, 32, 2);
    const auto w = state.window();
    ASSERT_EQ(w.size(), 960u);
    for (std::size_t i = 0; i < 480; ++i) {
        EXPECT_NEAR(w[i] * w[i] + w[i + 480] * w[i + 480], 1.0f, 1e-6f) << i;
    }
    EXPECT_FLOAT_EQ(state.analysis_norm(), 1.0f / 960.0f);
    EXPECT_EQ(state.freq_size(), 481u);
    EXPECT_EQ(state.analysis_mem().size(), 480u);
    EXPECT_EQ(state.synthesis_mem().size(), 480u);
}

TEST(DFStateTest, NormStatesStartAtTheirRamps) {
    DFState state(48000, 960, 480, 32, 2);
    EXPECT_TRUE(state.mean_norm_state().empty());
    EXPECT_TRUE(state.unit_norm_state().empty());
    state.init_mean_norm_state();
    state.init_unit_norm_state(96);
    const auto mean = state.mean_norm_state();
    const auto unit = state.unit_norm_state();
    ASSERT_EQ(mean.size(), 32u);
    ASSERT_EQ(unit.size(), 96u);
    // Bit-exact: the network was trained on features normalised from these starting points.
    for (std::size_t i = 0; i < mean.size(); ++i) {
        EXPECT_EQ(mean[i], -60.0f - (30.0f / 31.0f) * static_cast<float>(i)) << i;
    }
    for (const std::size_t nb_df : {96u, 64u, 32u}) {
        DFState other(48000, 960, 480, 32, 2);
        other.init_unit_norm_state(nb_df);
        const auto ramp = other.unit_norm_state();
        const float step = 0.0009f / static_cast<float>(nb_df - 1);
        for (std::size_t i = 0; i < nb_df; ++i) {
            ASSERT_EQ(ramp[i], 0.001f - step * static_cast<float>(i)) << nb_df << " bins, entry " << i;
        }
    }
    EXPECT_NEAR(mean.back(), -90.0f, 1e-4f);
    EXPECT_NEAR(unit.back(), 0.0001f, 1e-9f);

    // A single-entry state cannot be spaced; it takes the first value rather than NaN.
    state.init_unit_norm_state(1);
    ASSERT_EQ(state.unit_norm_state().size(), 1u);
    EXPECT_FLOAT_EQ(state.unit_norm_state()[0], 0.001f);
}

TEST(DFStateDeathTest, HopAboveHalfTheWindowStopsTheProcess) {
    EXPECT_DEATH(DFState(48000, 960, 481, 32, 2), "assertion failed: hop_size \\* 2 <= fft_size");
}

// Analysis of frame t must equal the DFT of the windowed last fft_size inputs (zeros before the
// start), scaled by analysis_norm.
struct AnalysisCase {
    std::size_t fft_size;
    std::size_t hop_size;
};

std::string case_name(const ::testing::TestParamInfo<AnalysisCase>& info) {
    return "fft" + std::to_string(info.param.fft_size) + "_hop" + std::to_string(info.param.hop_size);
}

class FrameAnalysisTest : public ::testing::TestWithParam<AnalysisCase> {};

TEST_P(FrameAnalysisTest, MatchesDirectDft) {
    const auto [fft_size, hop] = GetParam();
    DFState state(48000, fft_size, hop, 8, 1);
    const std::size_t frames = fft_size / hop + 3;
    const std::vector<float> x = random_signal(frames * hop, 7);
    const auto w = state.window();
    const std::size_t n_freqs = fft_size / 2 + 1;
    std::vector<Complex32> spec(n_freqs);

    for (std::size_t t = 0; t < frames; ++t) {
        state.frame_analysis(std::span(x).subspan(t * hop, hop), spec);
        // Window covers input samples [end - fft_size, end).
        const auto end = static_cast<std::ptrdiff_t>((t + 1) * hop);
        double max_error = 0.0;
        double max_magnitude = 0.0;
        for (std::size_t m = 0; m < n_freqs; ++m) {
            std::complex<double> sum = 0.0;
            for (std::size_t n = 0; n < fft_size; ++n) {
                const std::ptrdiff_t idx = end - static_cast<std::ptrdiff_t>(fft_size) + static_cast<std::ptrdiff_t>(n);
                const double sample = idx >= 0 ? x[static_cast<std::size_t>(idx)] : 0.0;
                const double angle =
                    -2.0 * std::numbers::pi * static_cast<double>(m * n % fft_size) / static_cast<double>(fft_size);
                sum += sample * static_cast<double>(w[n]) * std::polar(1.0, angle);
            }
            sum *= static_cast<double>(state.analysis_norm());
            max_error = std::max(max_error, std::abs(sum - std::complex<double>(spec[m])));
            max_magnitude = std::max(max_magnitude, std::abs(sum));
        }
        EXPECT_LT(max_error, 1e-5 * max_magnitude) << "frame " << t;
        EXPECT_GT(max_magnitude, 0.0);
    }
}

INSTANTIATE_TEST_SUITE_P(Sizes, FrameAnalysisTest,
                         ::testing::Values(AnalysisCase{960, 480}, AnalysisCase{16, 4}, AnalysisCase{30, 15}),
                         case_name);

// Analysis straight into synthesis reproduces the input delayed by fft_size - hop_size.
// Half-overlap is the shipped case; quarter hops exercise the rotating memories.
class ReconstructionTest : public ::testing::TestWithParam<AnalysisCase> {};

TEST_P(ReconstructionTest, ReproducesInputAfterDelay) {
    const auto [fft_size, hop] = GetParam();
    DFState state(48000, fft_size, hop, 8, 1);
    const std::size_t delay = fft_size - hop;
    const std::size_t frames = 3 * fft_size / hop + 5;
    const std::vector<float> x = random_signal(frames * hop, 11);
    std::vector<float> y(frames * hop);
    std::vector<Complex32> spec(fft_size / 2 + 1);
    for (std::size_t t = 0; t < frames; ++t) {
        state.frame_analysis(std::span(x).subspan(t * hop, hop), spec);
        state.frame_synthesis(spec, std::span(y).subspan(t * hop, hop));
    }
    for (std::size_t n = 0; n < y.size(); ++n) {
        const float expected = n < delay ? 0.0f : x[n - delay];
        ASSERT_NEAR(y[n], expected, 2e-6f) << "sample " << n;
    }
}

INSTANTIATE_TEST_SUITE_P(Sizes, ReconstructionTest,
                         ::testing::Values(AnalysisCase{960, 480}, AnalysisCase{960, 240}, AnalysisCase{16, 8},
                                           AnalysisCase{16, 4}),
                         case_name);

TEST(DFStateTest, SynthesisIgnoresImaginaryPartsAtDcAndNyquist) {
    DFState a(48000, 960, 480, 32, 2);
    DFState b(48000, 960, 480, 32, 2);
    std::vector<Complex32> spec(481);
    std::mt19937 rng(3);
    std::normal_distribution<float> dist;
    for (auto& z : spec) {
        z = {dist(rng), dist(rng)};
    }
    std::vector<Complex32> cleaned = spec;
    cleaned.front().imag(0.0f);
    cleaned.back().imag(0.0f);
    std::vector<float> out_a(480);
    std::vector<float> out_b(480);
    for (int frame = 0; frame < 2; ++frame) {
        std::vector<Complex32> copy_a = spec;
        std::vector<Complex32> copy_b = cleaned;
        a.frame_synthesis(copy_a, out_a);
        b.frame_synthesis(copy_b, out_b);
        EXPECT_EQ(out_a, out_b);
    }
}

TEST(DFStateTest, StatesAreMovable) {
    std::vector<DFState> states;
    for (int i = 0; i < 3; ++i) {
        states.emplace_back(48000, 960, 480, 32, 2);
    }
    const std::vector<float> x = random_signal(960, 5);
    std::vector<Complex32> spec(481);
    std::vector<float> y(480);
    for (DFState& state : states) {
        state.frame_analysis(std::span(x).first(480), spec);
        state.frame_synthesis(spec, y);
        state.frame_analysis(std::span(x).subspan(480), spec);
        state.frame_synthesis(spec, y);
        EXPECT_NEAR(y[7], x[7], 2e-6f);
    }
}

}  // namespace
}  // namespace korvel
