#include "NCCore/Realtime/SampleGuard.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

namespace wexlo {
namespace {

constexpr float inf = std::numeric_limits<float>::infinity();
constexpr float nan = std::numeric_limits<float>::quiet_NaN();

struct Case {
    float in;
    float out;
};

// Bit patterns, not values: -0.0 must stay -0.0 and a repaired NaN must be +0.0.
uint32_t bits(float x) { return std::bit_cast<uint32_t>(x); }

const std::vector<Case>& cases() {
    static const std::vector<Case> table{
        // Ordinary audio, and everything up to the bound, passes bit for bit.
        {0.0f, 0.0f},
        {-0.0f, -0.0f},
        {std::numeric_limits<float>::denorm_min(), std::numeric_limits<float>::denorm_min()},
        {0.25f, 0.25f},
        {-1.0f, -1.0f},
        {SampleGuard::bound, SampleGuard::bound},
        {-SampleGuard::bound, -SampleGuard::bound},
        // Finite but beyond the bound: clamped, sign kept.
        {std::nextafter(SampleGuard::bound, inf), SampleGuard::bound},
        {std::nextafter(-SampleGuard::bound, -inf), -SampleGuard::bound},
        {1e30f, SampleGuard::bound},
        {-1e30f, -SampleGuard::bound},
        {std::numeric_limits<float>::max(), SampleGuard::bound},
        {std::numeric_limits<float>::lowest(), -SampleGuard::bound},
        // Not finite: silence.
        {inf, 0.0f},
        {-inf, 0.0f},
        {nan, 0.0f},
        {-nan, 0.0f},
        {std::numeric_limits<float>::signaling_NaN(), 0.0f},
        {std::bit_cast<float>(0x7fffffffu), 0.0f},  // the largest NaN payload
    };
    return table;
}

bool changes(const Case& c) { return bits(c.in) != bits(c.out); }

TEST(SampleGuard, RepairsEachKindOfSampleAndCountsOnlyTheChanged) {
    // Odd lengths at an odd offset put samples in the vector body and in the scalar tail.
    for (size_t offset : {0u, 1u, 3u}) {
        std::vector<float> buffer(offset, 0.5f);
        int64_t expected = 0;
        for (int repeat = 0; repeat < 3; ++repeat) {
            for (const Case& c : cases()) {
                buffer.push_back(c.in);
                expected += changes(c) ? 1 : 0;
            }
        }
        ASSERT_EQ(SampleGuard::apply(buffer.data() + offset, static_cast<int64_t>(buffer.size() - offset)), expected);
        for (size_t i = 0; i < offset; ++i) EXPECT_EQ(buffer[i], 0.5f) << "nothing before the range is touched";
        for (size_t i = offset; i < buffer.size(); ++i) {
            const Case& c = cases()[(i - offset) % cases().size()];
            EXPECT_EQ(bits(buffer[i]), bits(c.out)) << "input " << c.in << " (bits " << std::hex << bits(c.in) << ")";
        }
    }
}

TEST(SampleGuard, CountsAcrossLongBuffersAndLeavesEmptyOnesAlone) {
    // Faults at both ends and on either side of a stretch of sound audio longer than 2^16.
    std::vector<float> buffer(200'000, 0.1f);
    const size_t bad[] = {0, 65'535, 131'077, 199'999};
    for (size_t at : bad) buffer[at] = nan;
    EXPECT_EQ(SampleGuard::apply(buffer.data(), static_cast<int64_t>(buffer.size())), 4);
    for (size_t at : bad) {
        EXPECT_EQ(buffer[at], 0.0f) << at;
        buffer[at] = 0.1f;
    }
    EXPECT_EQ(buffer, std::vector<float>(200'000, 0.1f));
    EXPECT_EQ(SampleGuard::apply(buffer.data(), 0), 0);
    EXPECT_EQ(SampleGuard::apply(nullptr, 0), 0);
}

}  // namespace
}  // namespace wexlo
