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
#include "korvel/onnx/StreamingModel.h"

class DfProcessorReference : public testing::TestWithParam<const char*> {};

// dfn3_small_expected: ordinary noisy input; ..._silence: a stretch of digital silence inside.
TEST_P(DfProcessorReference, MatchesTheReferenceFrameByFrame) {
    const std::string dir = korvelFixture(std::string(GetParam()) + "/");
    NpyArray input = readNpy(dir + "input.npy");
    NpyArray output = readNpy(dir + "output.npy");
    NpyArray lsnr = readNpy(dir + "lsnr.npy");
    ASSERT_EQ(input.data.size(), output.data.size());
    ASSERT_EQ(input.data.size(), lsnr.data.size() * 480);

    std::unique_ptr<DFState, HandleDeleter> st(df_create(korvelFixture("dfn3_small.tar.gz").c_str(), 100.0f, nullptr));
    ASSERT_TRUE(st) << df_last_error();
    std::vector<float> got(480);
    std::vector<float> frame(480);
    float peak = 0.0f;
    for (float v : output.data) peak = std::max(peak, std::fabs(v));
    // Full-precision weights agree frame by frame; half-precision ones within a relative RMS
    // difference over the whole run.
    const bool half = korvel::onnx::resolveWeightPrecision(korvel::onnx::WeightPrecision::automatic) ==
                      korvel::onnx::WeightPrecision::fp16;
    std::vector<float> all, lsnrs;
    for (size_t f = 0; f < lsnr.data.size(); ++f) {
        std::copy_n(input.data.begin() + static_cast<std::ptrdiff_t>(f * 480), 480, frame.begin());
        float l = df_process_frame(st.get(), frame.data(), got.data());
        all.insert(all.end(), got.begin(), got.end());
        lsnrs.push_back(l);
        if (half) continue;
        ASSERT_NEAR(l, lsnr.data[f], 1e-3f) << "frame " << f;
        float worst = 0.0f;
        for (size_t i = 0; i < 480; ++i) worst = std::max(worst, std::fabs(got[i] - output.data[f * 480 + i]));
        ASSERT_LE(worst, 1e-4f * std::max(1.0f, peak)) << "frame " << f;
    }
    if (!half) return;
    EXPECT_LE(relativeRms(all, output.data), kHalfWeightsTolerance);
    EXPECT_LE(relativeRms(lsnrs, lsnr.data), kHalfWeightsTolerance);
    std::printf("%s, half precision against the reference: relative RMS %.2e (lsnr %.2e)\n", GetParam(),
                relativeRms(all, output.data), relativeRms(lsnrs, lsnr.data));
}

// The demo clip through the small archive with both weight storages.
TEST(DfProcessorPrecision, HalfWeightsStayCloseToFullPrecisionOnTheDemoClip) {
    const std::vector<float> clip = readWav16Mono(std::string(WEXLO_SOURCE_ROOT) + "/Tests/fixtures/audio/demo_noisy.wav");
    ASSERT_GT(clip.size(), 48000u);
    const std::vector<float> x(clip.begin(), clip.begin() + static_cast<std::ptrdiff_t>(clip.size() / 480 * 480));
    const char* outer = std::getenv("KORVEL_ONNX_WEIGHTS");
    const std::string saved = outer ? outer : "";
    auto run = [&](const char* precision) {
        setenv("KORVEL_ONNX_WEIGHTS", precision, 1);
        std::unique_ptr<DFState, HandleDeleter> st(df_create(korvelFixture("dfn3_small.tar.gz").c_str(), 100.0f, nullptr));
        if (outer) setenv("KORVEL_ONNX_WEIGHTS", saved.c_str(), 1);
        else unsetenv("KORVEL_ONNX_WEIGHTS");
        EXPECT_TRUE(st) << df_last_error();
        std::vector<float> lsnr;
        std::vector<float> y = st ? runFrames(st.get(), x, &lsnr) : std::vector<float>{};
        return std::make_pair(y, lsnr);
    };
    const auto [full, fullLsnr] = run("fp32");
    const auto [half, halfLsnr] = run("fp16");
    ASSERT_EQ(full.size(), half.size());
    EXPECT_NE(full, half);  // the storage really differs
    const double rel = relativeRms(half, full), relLsnr = relativeRms(halfLsnr, fullLsnr);
    EXPECT_LE(rel, kHalfWeightsTolerance);
    EXPECT_LE(relLsnr, kHalfWeightsTolerance);
    std::printf("demo clip, half against full precision: relative RMS %.2e (lsnr %.2e)\n", rel, relLsnr);
}

INSTANTIATE_TEST_SUITE_P(SmallArchive, DfProcessorReference,
                         testing::Values("dfn3_small_expected", "dfn3_small_expected_silence"));
