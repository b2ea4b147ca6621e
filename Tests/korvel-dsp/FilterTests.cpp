#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "korvel/DFState.h"

namespace korvel {
namespace {

std::vector<Complex32> random_spectrum(std::size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> dist;
    std::vector<Complex32> s(n);
    for (auto& z : s) {
        z = {dist(rng), dist(rng)};
    }
    return s;
}

TEST(ApplyErbGainsTest, ScalesEachBandAndLeavesBinsWithoutGain) {
    const std::vector<std::size_t> widths = {2, 3, 4};
    std::vector<Complex32> spec(10, Complex32{1.0f, -2.0f});
    const std::vector<float> gains = {0.5f, 2.0f};  // third band has no gain
    apply_erb_gains(spec, gains, widths);
    const std::vector<Complex32> expected = {{0.5f, -1.0f}, {0.5f, -1.0f}, {2.0f, -4.0f}, {2.0f, -4.0f}, {2.0f, -4.0f},
                                             {1.0f, -2.0f}, {1.0f, -2.0f}, {1.0f, -2.0f}, {1.0f, -2.0f}, {1.0f, -2.0f}};
    EXPECT_EQ(spec, expected);

    // Widths running past a short spectrum stop at its end.
    std::vector<Complex32> short_spec(3, Complex32{1.0f, 1.0f});
    apply_erb_gains(short_spec, std::vector<float>{3.0f, 3.0f, 3.0f}, widths);
    EXPECT_EQ(short_spec, std::vector<Complex32>(3, Complex32(3.0f, 3.0f)));
}

struct DfCase {
    std::size_t channels;
    std::size_t history;
    std::size_t df_order;
};

class DeepFilterTest : public ::testing::TestWithParam<DfCase> {};

TEST_P(DeepFilterTest, FiltersLowBinsAndLeavesTheRest) {
    const auto [channels, history_len, df_order] = GetParam();
    constexpr std::size_t n_freqs = 481;
    constexpr std::size_t nb_df = 96;
    std::vector<std::vector<Complex32>> history;
    std::vector<const Complex32*> views;
    for (std::size_t k = 0; k < history_len; ++k) {
        history.push_back(random_spectrum(channels * n_freqs, static_cast<unsigned>(k + 1)));
    }
    for (const auto& h : history) {
        views.push_back(h.data());
    }
    const auto coefs = random_spectrum(channels * nb_df * df_order, 99);
    const auto before = random_spectrum(channels * n_freqs, 42);
    std::vector<Complex32> out = before;

    df(views, channels, coefs, nb_df, df_order, n_freqs, out);

    const std::size_t taps = std::min(history_len, df_order);
    for (std::size_t c = 0; c < channels; ++c) {
        for (std::size_t f = 0; f < n_freqs; ++f) {
            const std::size_t i = c * n_freqs + f;
            if (f >= nb_df) {
                ASSERT_EQ(out[i], before[i]) << "bin " << f << " channel " << c;
                continue;
            }
            std::complex<double> sum = 0.0;
            for (std::size_t k = 0; k < taps; ++k) {
                sum +=
                    std::complex<double>(history[k][i]) * std::complex<double>(coefs[(c * nb_df + f) * df_order + k]);
            }
            ASSERT_NEAR(out[i].real(), sum.real(), 1e-4) << "bin " << f << " channel " << c;
            ASSERT_NEAR(out[i].imag(), sum.imag(), 1e-4) << "bin " << f << " channel " << c;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Shapes, DeepFilterTest,
                         ::testing::Values(DfCase{1, 5, 5}, DfCase{2, 5, 5}, DfCase{1, 3, 5}, DfCase{1, 7, 5}),
                         [](const ::testing::TestParamInfo<DfCase>& info) {
                             return "ch" + std::to_string(info.param.channels) + "_history" +
                                    std::to_string(info.param.history) + "_order" + std::to_string(info.param.df_order);
                         });

TEST(DeepFilterDeathTest, EmptyHistoryStopsTheProcess) {
    std::vector<Complex32> out(481);
    std::vector<Complex32> coefs(96 * 5);
    EXPECT_DEATH(df({}, 1, coefs, 96, 5, 481, out), "without spectrum history");
}

TEST(PostFilterTest, BetaZeroIsIdentity) {
    const auto noisy = random_spectrum(481, 1);
    const auto enhanced = random_spectrum(481, 2);
    std::vector<Complex32> out = enhanced;
    post_filter(noisy, out, 0.0f);
    EXPECT_EQ(out, enhanced);
}

TEST(PostFilterTest, AttenuatesSuppressedBinsAndSkipsTheIncompleteGroup) {
    auto noisy = random_spectrum(481, 3);
    std::vector<Complex32> enhanced(481);
    for (std::size_t f = 0; f < 481; ++f) {
        enhanced[f] = noisy[f] * 0.5f;
    }
    noisy[0] = {1.0f, 0.0f};
    enhanced[0] = {0.5f, 0.0f};
    const auto before = enhanced;
    post_filter(noisy, enhanced, 0.02f);
    // g = 0.5: pf = (1.02 * 0.5 / (1 + 0.02 * 2)) / 0.5 = 1.02 / 1.04.
    EXPECT_NEAR(enhanced[0].real(), 0.5f * 1.02f / 1.04f, 1e-6f);
    for (std::size_t f = 0; f < 480; ++f) {
        EXPECT_LT(std::abs(enhanced[f]), std::abs(before[f])) << f;
    }
    EXPECT_EQ(enhanced[480], before[480]);
}

TEST(PostFilterTest, UnsuppressedBinsKeepTheirValue) {
    const auto noisy = random_spectrum(16, 4);
    std::vector<Complex32> enhanced = noisy;
    post_filter(noisy, enhanced, 0.3f);
    for (std::size_t f = 0; f < 16; ++f) {
        EXPECT_NEAR(enhanced[f].real(), noisy[f].real(), 1e-5f);
        EXPECT_NEAR(enhanced[f].imag(), noisy[f].imag(), 1e-5f);
    }
}

}  // namespace
}  // namespace korvel
