#include <gtest/gtest.h>

#include <numeric>
#include <stdexcept>
#include <string>
#include <vector>

#include "korvel/DFState.h"

namespace korvel {
namespace {

TEST(ErbFbTest, ShippedLayoutHasExactWidths) {
    const std::vector<std::size_t> expected = {2, 2, 2,  2,  2,  2,  2,  2,  2,  2,  2,  2,  2,  5,  5,  7,
                                               7, 8, 10, 12, 13, 15, 18, 20, 24, 28, 31, 37, 42, 50, 56, 67};
    EXPECT_EQ(erb_fb(48000, 960, 32, 2), expected);
    DFState state(48000, 960, 480, 32, 2);
    EXPECT_EQ(std::vector<std::size_t>(state.erb_widths().begin(), state.erb_widths().end()), expected);
}

struct Layout {
    std::uint32_t sr;
    std::size_t fft_size;
    std::size_t nb_erb;
    std::size_t min_freqs;
};

class ErbFbLayoutTest : public ::testing::TestWithParam<Layout> {};

TEST_P(ErbFbLayoutTest, WidthsCoverEveryBinOnceWithMinimum) {
    const Layout l = GetParam();
    const auto widths = erb_fb(l.sr, l.fft_size, l.nb_erb, l.min_freqs);
    ASSERT_EQ(widths.size(), l.nb_erb);
    EXPECT_EQ(std::accumulate(widths.begin(), widths.end(), std::size_t{0}), l.fft_size / 2 + 1);
    for (std::size_t b = 0; b + 1 < widths.size(); ++b) {
        EXPECT_GE(widths[b], l.min_freqs) << "band " << b;
    }
}

INSTANTIATE_TEST_SUITE_P(Layouts, ErbFbLayoutTest,
                         ::testing::Values(Layout{48000, 960, 32, 2}, Layout{16000, 320, 32, 2},
                                           Layout{44100, 882, 24, 1}, Layout{48000, 1920, 64, 3},
                                           Layout{48000, 960, 1, 0}, Layout{8000, 256, 16, 4}),
                         [](const ::testing::TestParamInfo<Layout>& info) {
                             const Layout& l = info.param;
                             return std::to_string(l.sr) + "_" + std::to_string(l.fft_size) + "_" +
                                    std::to_string(l.nb_erb) + "_" + std::to_string(l.min_freqs);
                         });

TEST(ErbFbTest, ImpossibleLayoutsThrowInsteadOfWrapping) {
    EXPECT_THROW(erb_fb(48000, 960, 32, 16), std::invalid_argument);  // 512 bins > 481
    EXPECT_THROW(erb_fb(48000, 960, 0, 2), std::invalid_argument);
    EXPECT_THROW(erb_fb(0, 960, 32, 2), std::invalid_argument);
}

TEST(CalcNormAlphaTest, RoundsToFewestPlacesBelowOne) {
    EXPECT_EQ(calc_norm_alpha(48000, 480, 1.0f), 0.99f);
    EXPECT_EQ(calc_norm_alpha(48000, 480, 0.1f), 0.905f);     // exp(-0.1) = 0.90484
    EXPECT_EQ(calc_norm_alpha(48000, 480, 100.0f), 0.9999f);  // 0.999900 rounds to 1 at three places
    EXPECT_EQ(calc_norm_alpha(48000, 480, 0.0f), 0.0f);
    // So slow that the factor is 1 in single precision: returned unrounded instead of looping on.
    EXPECT_EQ(calc_norm_alpha(48000, 480, 1e12f), 1.0f);
}

}  // namespace
}  // namespace korvel
