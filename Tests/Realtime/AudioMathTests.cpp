#include "NCCore/Audio/AudioMath.h"

#include <gtest/gtest.h>

#include <vector>

#include "NCCore/Audio/NCAudioFormat.h"

namespace wexlo {
namespace {

TEST(NCAudioFormat, CanonicalFormat) {
    EXPECT_EQ(NCAudioFormat::sampleRate, 48000.0);
    EXPECT_EQ(NCAudioFormat::frameSize, 480);
}

TEST(AudioMath, DownmixInterleaved) {
    float out[3] = {9, 9, 9};
    const float stereo[] = {0.5f, -0.5f, 1.0f, 0.0f, 0.25f, 0.25f};
    AudioMath::downmixInterleaved(stereo, 2, 3, out);
    EXPECT_EQ(out[0], 0.0f);
    EXPECT_EQ(out[1], 0.5f);
    EXPECT_EQ(out[2], 0.25f);

    const float mono[] = {0.1f, -0.7f, 0.3f};
    AudioMath::downmixInterleaved(mono, 1, 3, out);
    EXPECT_EQ(std::vector<float>(out, out + 3), std::vector<float>(mono, mono + 3));

    // Three channels: sum in channel order times the single-precision reciprocal.
    const float three[] = {0.3f, 0.6f, 0.9f, 3.0f, -3.0f, 1.5f};
    AudioMath::downmixInterleaved(three, 3, 2, out);
    const float third = 1.0f / 3.0f;
    EXPECT_EQ(out[0], ((0.3f + 0.6f) + 0.9f) * third);
    EXPECT_EQ(out[1], ((3.0f + -3.0f) + 1.5f) * third);
}

TEST(AudioMath, DownmixInPlaceFromInterleavedPrefix) {
    float buffer[] = {1, 3, 5, 7, 9, 11};
    AudioMath::downmixInterleaved(buffer, 2, 3, buffer);
    EXPECT_EQ(std::vector<float>(buffer, buffer + 3), (std::vector<float>{2, 6, 10}));
}

TEST(AudioMath, ElementWiseRoutines) {
    // 37 samples: not a multiple of any vector width, so the scalar tail runs too.
    std::vector<float> a(37), b(37);
    for (size_t i = 0; i < a.size(); ++i) {
        a[i] = static_cast<float>(i) * 0.01f - 0.2f;
        b[i] = 1.0f;
    }
    AudioMath::accumulate(a.data(), 37, b.data());
    for (size_t i = 0; i < a.size(); ++i) EXPECT_EQ(b[i], 1.0f + a[i]) << i;

    AudioMath::applyGain(b.data(), 0.5f, 37);
    for (size_t i = 0; i < a.size(); ++i) EXPECT_EQ(b[i], (1.0f + a[i]) * 0.5f) << i;

    std::vector<float> scaled(37), back(37);
    AudioMath::scaleToRNNoise(a.data(), scaled.data(), 37);
    AudioMath::scaleFromRNNoise(scaled.data(), back.data(), 37);
    for (size_t i = 0; i < a.size(); ++i) {
        EXPECT_EQ(scaled[i], a[i] * 32768.0f) << i;
        EXPECT_EQ(back[i], a[i]) << i;  // power-of-two scaling is exact
    }
    AudioMath::scaleToRNNoise(a.data(), a.data(), 37);  // in place
    EXPECT_EQ(a, scaled);

    AudioMath::zero(b.data(), 36);
    EXPECT_EQ(std::vector<float>(b.begin(), b.end() - 1), std::vector<float>(36, 0.0f));
    EXPECT_NE(b.back(), 0.0f);
    EXPECT_EQ(AudioMath::rnnoiseScale, 32768.0f);
}

TEST(AudioMath, MeanEnergy) {
    const float alternating[] = {1, -1, 1, -1};
    EXPECT_EQ(AudioMath::meanEnergy(alternating, 4), 1.0f);
    const float half[] = {0.5f, -0.5f};
    EXPECT_EQ(AudioMath::meanEnergy(half, 2), 0.25f);
    EXPECT_EQ(AudioMath::meanEnergy(alternating, 0), 0.0f);
    EXPECT_EQ(AudioMath::meanEnergy(nullptr, -5), 0.0f);
}

TEST(AudioMathDeath, ProgrammingErrorsStop) {
    float buffer[4] = {};
    EXPECT_DEATH(AudioMath::downmixInterleaved(buffer, 0, 1, buffer), "at least one channel");
    EXPECT_DEATH(AudioMath::downmixInterleaved(buffer, 2, -1, buffer), "must not be negative");
    EXPECT_DEATH(AudioMath::zero(buffer, -1), "must not be negative");
    EXPECT_DEATH(AudioMath::applyGain(buffer, 2.0f, -1), "must not be negative");
    EXPECT_DEATH(AudioMath::accumulate(buffer, -1, buffer), "must not be negative");
    EXPECT_DEATH(AudioMath::scaleToRNNoise(buffer, buffer, -1), "must not be negative");
    EXPECT_DEATH(AudioMath::scaleFromRNNoise(buffer, buffer, -1), "must not be negative");
}

}  // namespace
}  // namespace wexlo
