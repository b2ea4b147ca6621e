// Archives whose right answer is known without a reference: constant networks that pass,
// zero or bypass the frame, run through the C interface as the adapter does.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>

#include "Fixtures.h"
#include "korvel/deep_filter.h"

extern "C" float korvel_c_roundtrip(const char* path, float* in, float* out);

namespace {

using Handle = std::unique_ptr<DFState, HandleDeleter>;

Handle open(const std::string& name, float attenLim = 100.0f) {
    DFState* st = df_create(designedArchive(name).c_str(), attenLim, nullptr);
    EXPECT_NE(st, nullptr) << name << ": " << df_last_error();
    return Handle(st);
}

// max |y[t] - gain * x[t - delay]| over the whole clip (x taken as 0 before the start).
float delayedError(const std::vector<float>& x, const std::vector<float>& y, size_t delay, float gain = 1.0f) {
    float worst = 0.0f;
    for (size_t t = 0; t < y.size(); ++t) {
        float want = t >= delay ? gain * x[t - delay] : 0.0f;
        worst = std::max(worst, std::fabs(y[t] - want));
    }
    return worst;
}

}  // namespace

TEST(DfProcessorDesigned, IdentityNetworksReturnTheInputAfterTheEngineDelay) {
    struct Case {
        const char* archive;
        size_t delay;
    };
    for (const Case& c : {Case{"dfn3_identity.tar.gz", 1440}, Case{"dfn3_identity_subdir.tar.gz", 1440},
                          Case{"dfn3_identity_la3.tar.gz", 1920}}) {
        Handle st = open(c.archive);
        ASSERT_TRUE(st);
        ASSERT_EQ(df_get_frame_length(st.get()), 480u);
        std::vector<float> x = noiseSignal(480 * 30), lsnr;
        std::vector<float> y = runFrames(st.get(), x, &lsnr);
        EXPECT_LT(delayedError(x, y, c.delay), 1e-4f) << c.archive;
        EXPECT_GT(delayedError(x, y, c.delay - 1), 0.05f) << c.archive << ": the delay is not exact";
        for (float l : lsnr) EXPECT_FLOAT_EQ(l, 10.0f) << c.archive;
    }
}

TEST(DfProcessorDesigned, ZeroGainsSilenceUnlessTheAttenuationIsLimited) {
    std::vector<float> x = noiseSignal(480 * 20);
    Handle unlimited = open("dfn3_gains0.tar.gz", 100.0f);
    ASSERT_TRUE(unlimited);
    EXPECT_LT(delayedError(x, runFrames(unlimited.get(), x), 0, 0.0f), 1e-6f);

    // At most 12 dB of attenuation: the noisy reference is mixed back in.
    Handle limited = open("dfn3_gains0.tar.gz", -12.0f);
    ASSERT_TRUE(limited);
    const float g = std::pow(10.0f, -12.0f / 20.0f);
    EXPECT_LT(delayedError(x, runFrames(limited.get(), x), 1440, g), 1e-4f);
}

TEST(DfProcessorDesigned, ThreeLsnrRegimes) {
    std::vector<float> x = noiseSignal(480 * 20);
    std::vector<float> low, high;
    Handle silenced = open("dfn3_lsnr_low.tar.gz");
    Handle bypassed = open("dfn3_lsnr_high.tar.gz");
    ASSERT_TRUE(silenced && bypassed);
    // Below -15 dB the delayed frame is silenced, above 35 dB it passes untouched even though
    // this archive's decoders would zero everything: they never run.
    EXPECT_LT(delayedError(x, runFrames(silenced.get(), x, &low), 0, 0.0f), 1e-6f);
    EXPECT_LT(delayedError(x, runFrames(bypassed.get(), x, &high), 1440), 1e-4f);
    for (float l : low) EXPECT_FLOAT_EQ(l, -20.0f);
    for (float l : high) EXPECT_FLOAT_EQ(l, 40.0f);
}

TEST(DfProcessorDesigned, NoAttenuationAllowedPassesTheInputUndelayed) {
    std::vector<float> x = noiseSignal(480 * 8);
    for (float limit : {0.0f, 0.005f, -0.0f}) {
        Handle st = open("dfn3_gains0.tar.gz", limit);
        ASSERT_TRUE(st);
        std::vector<float> lsnr;
        EXPECT_EQ(runFrames(st.get(), x, &lsnr), x) << limit;
        for (float l : lsnr) EXPECT_EQ(l, 35.0f);
    }
    // The sign is ignored: -150 dB is no limit at all.
    Handle st = open("dfn3_identity.tar.gz", -150.0f);
    ASSERT_TRUE(st);
    EXPECT_LT(delayedError(x, runFrames(st.get(), x), 1440), 1e-4f);
}

TEST(DfProcessorDesigned, SixthSilentFrameIsSkippedWhenNothingResetsTheCount) {
    // With no attenuation allowed only the energy test touches the counter.
    Handle st = open("dfn3_identity.tar.gz", 0.0f);
    ASSERT_TRUE(st);
    std::vector<float> x = noiseSignal(480 * 3);
    x.resize(480 * 10, 0.0f);
    std::vector<float> lsnr;
    runFrames(st.get(), x, &lsnr);
    EXPECT_EQ(std::vector<float>(lsnr.begin() + 3, lsnr.end()), (std::vector<float>{35, 35, 35, 35, 35, -15, -15}));
}

TEST(DfProcessorDesigned, FramesWithoutGainsCountAsSilentToo) {
    // lsnr 40: no gains on any frame. The energetic frame leaves the counter at 1, each processed
    // silent frame adds 2 (no energy, no gains), so the third silent frame is the first skipped.
    Handle st = open("dfn3_lsnr_high.tar.gz");
    ASSERT_TRUE(st);
    std::vector<float> x = noiseSignal(480 * 4);
    x.resize(480 * 8, 0.0f);
    std::vector<float> lsnr;
    runFrames(st.get(), x, &lsnr);
    EXPECT_EQ(std::vector<float>(lsnr.begin() + 4, lsnr.end()), (std::vector<float>{40, 40, -15, -15}));

    // Gains reset the count: with lsnr 10 digital silence is never skipped.
    Handle gains = open("dfn3_identity.tar.gz");
    ASSERT_TRUE(gains);
    std::vector<float> lsnr2;
    runFrames(gains.get(), std::vector<float>(480 * 12, 0.0f), &lsnr2);
    for (float l : lsnr2) EXPECT_EQ(l, 10.0f);
}

TEST(DfProcessorDesigned, SkippedSilentFramesLeaveNoTrace) {
    std::vector<float> a = noiseSignal(480 * 6, 1), b = noiseSignal(480 * 10, 2);
    auto clip = [&](size_t silentFrames) {
        std::vector<float> x = a;
        x.resize(x.size() + 480 * silentFrames, 0.0f);
        x.insert(x.end(), b.begin(), b.end());
        return x;
    };
    Handle shortGap = open("dfn3_lsnr_high.tar.gz"), longGap = open("dfn3_lsnr_high.tar.gz");
    ASSERT_TRUE(shortGap && longGap);
    std::vector<float> y2 = runFrames(shortGap.get(), clip(2));  // both silent frames processed
    std::vector<float> y9 = runFrames(longGap.get(), clip(9));   // seven more, all skipped
    std::vector<float> tail2(y2.end() - static_cast<std::ptrdiff_t>(b.size()), y2.end());
    std::vector<float> tail9(y9.end() - static_cast<std::ptrdiff_t>(b.size()), y9.end());
    EXPECT_EQ(tail2, tail9);
    for (size_t t = y9.size() - b.size() - 480 * 7; t < y9.size() - b.size(); ++t) ASSERT_EQ(y9[t], 0.0f);
}

TEST(DfProcessorDesigned, DefectiveArchivesAreReportedNotFatal) {
    struct Case {
        const char* archive;
        const char* mentions;
    };
    for (const Case& c : {
             Case{"dfn3_missing_df_dec.tar.gz", "df_dec.onnx"},
             Case{"dfn3_corrupt_enc.tar.gz", "enc.onnx"},
             Case{"dfn3_unstreamable_enc.tar.gz", "(encoder: "},
             Case{"dfn3_model_type_unsupported.tar.gz", "Unsupported model type deepfilternet4"},
             Case{"dfn3_model_type_dfn2.tar.gz",
                  "DeepFilterNet2 models are deprecated. Please use version v0.3.1 for these models."},
             Case{"dfn3_bad_float.tar.gz", "norm_tau"},
         }) {
        DFState* st = df_create(designedArchive(c.archive).c_str(), 100.0f, nullptr);
        EXPECT_EQ(st, nullptr) << c.archive;
        df_free(st);
        std::string message = df_last_error();
        EXPECT_TRUE(message.starts_with("Could not initialize DeepFilter runtime.")) << c.archive << ": " << message;
        EXPECT_NE(message.find(c.mentions), std::string::npos) << c.archive << ": " << message;
    }
    EXPECT_EQ(df_create(korvelFixture("no-such-archive.tar.gz").c_str(), 100.0f, nullptr), nullptr);
    EXPECT_TRUE(std::string(df_last_error()).starts_with("Could not load model from path")) << df_last_error();
}

TEST(DfProcessorDesigned, UsableFromC) {
    std::vector<float> in = noiseSignal(480), out(480);
    EXPECT_EQ(korvel_c_roundtrip(designedArchive("dfn3_identity.tar.gz").c_str(), in.data(), out.data()), 10.0f);
    EXPECT_EQ(korvel_c_roundtrip("/nonexistent.tar.gz", in.data(), out.data()), -1.0f);
}
