// Frame-by-frame agreement with the independent numpy reference on the small generated archive.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>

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

    std::unique_ptr<DFState, HandleDeleter> st(df_create(korvelFixture("dfn3_small.tar.gz").c_str(), 100.0f, nullptr));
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

INSTANTIATE_TEST_SUITE_P(SmallArchive, DfProcessorReference,
                         testing::Values("dfn3_small_expected", "dfn3_small_expected_silence"));
