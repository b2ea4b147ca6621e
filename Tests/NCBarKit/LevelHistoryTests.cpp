#include "NCBarKit/Views/LevelHistory.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace wexlo {
namespace {

using Verdict = FrameLevelRecord::Verdict;

FrameLevelRecord frame(float before, float after, Verdict verdict = Verdict::unknown) {
    return {{before, before}, {after, after}, verdict};
}

std::vector<FrameLevelRecord> repeat(size_t n, const FrameLevelRecord& f) {
    return std::vector<FrameLevelRecord>(n, f);
}

std::vector<FrameLevelRecord> concat(std::initializer_list<std::vector<FrameLevelRecord>> parts) {
    std::vector<FrameLevelRecord> all;
    for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}

TEST(LevelHistory, NoiseRemovedOverTheNoiseOnlyFrames) {
    struct Case {
        const char* name;
        std::vector<FrameLevelRecord> frames;
        std::optional<double> expected;
    };
    const std::vector<Case> cases = {
        {"quiet frames without verdict, 20 dB lower after, speech untouched",
         concat({repeat(300, frame(0.3f, 0.3f)), repeat(200, frame(0.01f, 0.001f))}), 20.0},
        {"quiet frames that vary within 3 dB still count, louder ones do not",
         concat({repeat(250, frame(0.3f, 0.3f)), repeat(100, frame(0.01f, 0.001f)), repeat(100, frame(0.014f, 0.0014f)),
                 repeat(50, frame(0.02f, 0.02f))}),
         20.0},
        {"bypass: before equals after", concat({repeat(250, frame(0.3f, 0.3f)), repeat(250, frame(0.02f, 0.02f))}),
         0.0},
        {"silence on both sides reads 0 dB", repeat(500, frame(0.0f, 0.0f)), 0.0},
        {"noise removed to silence is bounded by the floor", repeat(200, frame(0.01f, 0.0f)), 60.0},
        {"the engine's noise verdict wins over loudness",
         concat({repeat(150, frame(0.2f, 0.02f, Verdict::noise)), repeat(350, frame(0.01f, 0.01f, Verdict::speech))}),
         20.0},
        {"under 1 s of noise-only frames: no figure",
         concat({repeat(99, frame(0.2f, 0.02f, Verdict::noise)), repeat(400, frame(0.3f, 0.3f, Verdict::speech))}),
         std::nullopt},
        {"exactly 1 s is enough", repeat(100, frame(0.2f, 0.02f, Verdict::noise)), 20.0},
        {"frames with and without verdict: the undecided ones by their own quietest",
         concat({repeat(100, frame(0.1f, 0.01f, Verdict::noise)), repeat(100, frame(0.5f, 0.5f, Verdict::speech)),
                 repeat(150, frame(0.1f, 0.01f)), repeat(150, frame(0.4f, 0.4f))}),
         20.0},
        {"nothing yet", {}, std::nullopt},
    };
    for (const Case& c : cases) {
        const std::optional<double> got = LevelHistory::noiseRemovedDb(c.frames);
        ASSERT_EQ(got.has_value(), c.expected.has_value()) << c.name;
        if (got) {
            EXPECT_NEAR(*got, *c.expected, 0.01) << c.name;
        }
    }
}

TEST(LevelHistory, ReadingsAverageTheNewFramesHoldPeaksAndKeepFiveSeconds) {
    LevelHistory history;
    LevelHistory::Reading empty = history.takeReading();
    EXPECT_EQ(empty.beforeDb, LevelHistory::floorDb);
    EXPECT_FALSE(empty.noiseRemovedDb);

    // Two frames whose energies average to 0.5^2: 0.5 and sqrt(0.5^2 * 2 - 0.3^2).
    history.add({{0.3f, 0.9f}, {0.1f, 0.2f}, Verdict::unknown});
    history.add({{std::sqrt(0.41f), 0.5f}, {0.1f, 0.1f}, Verdict::unknown});
    LevelHistory::Reading r = history.takeReading();
    EXPECT_NEAR(r.beforeDb, 20 * std::log10(0.5), 1e-3);
    EXPECT_NEAR(r.afterDb, -20.0, 1e-3);
    EXPECT_NEAR(r.beforePeakDb, 20 * std::log10(0.9), 1e-3);

    // No new frames: the levels fall to the floor, the peak stays held ...
    r = history.takeReading();
    EXPECT_EQ(r.beforeDb, LevelHistory::floorDb);
    EXPECT_NEAR(r.beforePeakDb, 20 * std::log10(0.9), 1e-3);
    // ... until it is older than the hold.
    for (size_t i = 0; i < LevelHistory::peakHoldFrames; ++i) history.add(frame(0.01f, 0.001f));
    r = history.takeReading();
    EXPECT_NEAR(r.beforePeakDb, -40.0, 1e-3);
    EXPECT_NEAR(r.afterPeakDb, -60.0, 1e-3);

    for (size_t i = 0; i < 2 * LevelHistory::windowFrames; ++i) history.add(frame(0.01f, 0.001f));
    EXPECT_EQ(history.size(), LevelHistory::windowFrames);
    ASSERT_TRUE(history.takeReading().noiseRemovedDb);
    history.clear();
    EXPECT_FALSE(history.takeReading().noiseRemovedDb);
}

}  // namespace
}  // namespace wexlo
