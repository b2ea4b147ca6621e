// Frame-by-frame agreement with the independent numpy reference on the small generated archive.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <utility>

#include "Fixtures.h"
#include "Npy.h"
#include "korvel/deep_filter.h"

class DfProcessorReference : public testing::TestWithParam<const char*> {};

// dfn3_small_expected: ordinary noisy input; ..._silence: a stretch of digital silence inside.
TEST_P(DfProcessorReference, MatchesTheReferenceFrameByFrame) {
    const std::string dir = korvelFixture(std::string(GetParam()) + "/");
    NpyArray input = readNpy(dir + "input.npy");
    NpyArray output = readNpy(dir + "output.npy");
    NpyArray lsnr = readNpy(dir + "lsnr.npy");
    ASSERT_EQ(input.data.size(), output.data.size());
    ASSERT_EQ(input.data.size(), lsnr.data.size() * 480);

    // Full-precision weights agree frame by frame; the other storages are held against them.
    auto st = createWithWeights(korvelFixture("dfn3_small.tar.gz"), "fp32");
    ASSERT_TRUE(st) << df_last_error();
    std::vector<float> got(480);
    std::vector<float> frame(480);
    float peak = 0.0f;
    for (float v : output.data) peak = std::max(peak, std::fabs(v));
    for (size_t f = 0; f < lsnr.data.size(); ++f) {
        std::copy_n(input.data.begin() + static_cast<std::ptrdiff_t>(f * 480), 480, frame.begin());
        float l = df_process_frame(st.get(), frame.data(), got.data());
        ASSERT_NEAR(l, lsnr.data[f], 1e-3f) << "frame " << f;
        float worst = 0.0f;
        for (size_t i = 0; i < 480; ++i) worst = std::max(worst, std::fabs(got[i] - output.data[f * 480 + i]));
        ASSERT_LE(worst, 1e-4f * std::max(1.0f, peak)) << "frame " << f;
    }
}

// The demo clip through the small archive with each weight storage against full precision.
TEST(DfProcessorPrecision, HalfAndInt8WeightsStayCloseToFullPrecisionOnTheDemoClip) {
    const std::vector<float> clip =
        readWav16Mono(std::string(WEXLO_SOURCE_ROOT) + "/Tests/fixtures/audio/demo_noisy.wav");
    ASSERT_GT(clip.size(), 48000u);
    const std::vector<float> x(clip.begin(), clip.begin() + static_cast<std::ptrdiff_t>(clip.size() / 480 * 480));
    auto run = [&](const char* precision) {
        auto st = createWithWeights(korvelFixture("dfn3_small.tar.gz"), precision);
        EXPECT_TRUE(st) << df_last_error();
        std::vector<float> lsnr;
        std::vector<float> y = st ? runFrames(st.get(), x, &lsnr) : std::vector<float>{};
        return std::make_pair(y, lsnr);
    };
    const auto [full, fullLsnr] = run("fp32");
    for (const auto& [precision, tolerance] :
         {std::pair{"fp16", kHalfWeightsTolerance}, std::pair{"int8", kInt8WeightsTolerance}}) {
        const auto [y, lsnr] = run(precision);
        ASSERT_EQ(full.size(), y.size());
        EXPECT_NE(full, y) << precision << ": the storage really differs";
        const double rel = relativeRms(y, full), relLsnr = relativeRms(lsnr, fullLsnr);
        EXPECT_LE(rel, tolerance) << precision;
        EXPECT_LE(relLsnr, tolerance) << precision;
        std::printf("demo clip, %s against full precision: relative RMS %.2e (lsnr %.2e)\n", precision, rel, relLsnr);
    }
}

INSTANTIATE_TEST_SUITE_P(SmallArchive, DfProcessorReference,
                         testing::Values("dfn3_small_expected", "dfn3_small_expected_silence"));
