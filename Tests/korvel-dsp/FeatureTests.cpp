#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "korvel/DFState.h"

namespace korvel {
namespace {

class FeatureTest : public ::testing::Test {
protected:
    DFState state{48000, 960, 480, 32, 2};
    std::vector<Complex32> spec = std::vector<Complex32>(481);
    std::vector<float> erb = std::vector<float>(32);
};

TEST_F(FeatureTest, SilenceIsMinus100DbBeforeNormalisation) {
    state.feat_erb(spec, 0.99f, erb);
    for (float v : erb) {
        EXPECT_FLOAT_EQ(v, -100.0f);
    }
}

TEST_F(FeatureTest, BandPowerIsMeanOverTheBandsOwnBins) {
    // Every bin of band b carries amplitude b + 1, so the band's mean power is (b + 1)^2.
    std::size_t bin = 0;
    const auto widths = state.erb_widths();
    for (std::size_t b = 0; b < widths.size(); ++b) {
        for (std::size_t i = 0; i < widths[b]; ++i, ++bin) {
            const float a = static_cast<float>(b + 1) / std::sqrt(2.0f);
            spec[bin] = {a, a};
        }
    }
    state.feat_erb(spec, 0.99f, erb);
    for (std::size_t b = 0; b < erb.size(); ++b) {
        EXPECT_NEAR(erb[b], 20.0f * std::log10(static_cast<float>(b + 1)), 1e-4f) << b;
    }
}

TEST_F(FeatureTest, MeanNormalisationTracksTheRunningMean) {
    state.init_mean_norm_state();
    const std::vector<float> initial(state.mean_norm_state().begin(), state.mean_norm_state().end());
    state.feat_erb(spec, 0.99f, erb);
    for (std::size_t b = 0; b < erb.size(); ++b) {
        const float mean = -100.0f * (1.0f - 0.99f) + initial[b] * 0.99f;
        EXPECT_NEAR(state.mean_norm_state()[b], mean, 1e-4f);
        EXPECT_NEAR(erb[b], (-100.0f - mean) / 40.0f, 1e-5f);
    }
    EXPECT_NEAR(erb[0], -0.99f, 1e-5f);  // (-100 - -60.4) / 40

    // A constant input drives the mean to it and the feature to 0.
    for (int i = 0; i < 3000; ++i) {
        state.feat_erb(spec, 0.99f, erb);
    }
    for (float v : erb) {
        EXPECT_NEAR(v, 0.0f, 1e-3f);
    }
}

TEST_F(FeatureTest, FeatSpecDividesByRootOfRunningMagnitude) {
    state.init_unit_norm_state(96);
    const std::vector<float> initial(state.unit_norm_state().begin(), state.unit_norm_state().end());
    for (std::size_t f = 0; f < spec.size(); ++f) {
        spec[f] = {0.03f * static_cast<float>(f % 7), -0.04f * static_cast<float>(f % 5)};
    }
    std::vector<Complex32> out(96, Complex32{9.0f, 9.0f});
    state.feat_spec(std::span(spec).first(96), 0.99f, out);
    for (std::size_t f = 0; f < 96; ++f) {
        const float magnitude = std::hypot(spec[f].real(), spec[f].imag());
        const float unit = magnitude * (1.0f - 0.99f) + initial[f] * 0.99f;
        EXPECT_FLOAT_EQ(state.unit_norm_state()[f], unit) << f;
        EXPECT_NEAR(out[f].real(), spec[f].real() / std::sqrt(unit), 1e-4f) << f;
        EXPECT_NEAR(out[f].imag(), spec[f].imag() / std::sqrt(unit), 1e-4f) << f;
    }
}

TEST_F(FeatureTest, FeatSpecWithoutStateOnlyCopies) {
    spec[3] = {0.5f, -0.25f};
    std::vector<Complex32> out(96);
    state.feat_spec(std::span(spec).first(96), 0.99f, out);
    EXPECT_EQ(out[3], (Complex32{0.5f, -0.25f}));
}

}  // namespace
}  // namespace korvel
