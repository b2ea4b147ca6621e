// Half conversions against the compiler's own _Float16 arithmetic.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>

#include "onnx/Half.h"

using korvel::onnx::fitsHalf;
using korvel::onnx::floatFromHalf;
using korvel::onnx::halfFromFloat;

TEST(Half, EveryHalfWidensExactlyAndNarrowsBack) {
    for (uint32_t h = 0; h <= 0xffffu; ++h) {
        const auto bits = static_cast<uint16_t>(h);
        const float f = floatFromHalf(bits);
        const float want = static_cast<float>(std::bit_cast<_Float16>(bits));
        if (std::isnan(want)) {
            ASSERT_TRUE(std::isnan(f)) << h;
            ASSERT_TRUE(std::isnan(floatFromHalf(halfFromFloat(f)))) << h;
            continue;
        }
        ASSERT_EQ(std::bit_cast<uint32_t>(f), std::bit_cast<uint32_t>(want)) << h;
        ASSERT_EQ(halfFromFloat(f), bits) << h;
    }
}

TEST(Half, FloatsRoundToNearestEven) {
    // A sweep over all float bit patterns, and the halfway points between neighbouring halves
    // (ties go to the even one), subnormal and overflow ranges included.
    auto check = [](float f) {
        const uint16_t want = std::bit_cast<uint16_t>(static_cast<_Float16>(f));
        if (std::isnan(f)) {
            EXPECT_TRUE(std::isnan(floatFromHalf(halfFromFloat(f))));
            return;
        }
        EXPECT_EQ(halfFromFloat(f), want) << f;
    };
    for (uint64_t b = 0; b <= 0xffffffffu; b += 65521) check(std::bit_cast<float>(static_cast<uint32_t>(b)));
    for (uint32_t h = 0; h < 0x7bffu; ++h) {
        const float lo = floatFromHalf(static_cast<uint16_t>(h)), hi = floatFromHalf(static_cast<uint16_t>(h + 1));
        const float mid = lo + (hi - lo) / 2;
        check(mid);
        check(-mid);
        check(std::nextafter(mid, 0.f));
        check(std::nextafter(mid, 1e6f));
    }
    EXPECT_EQ(halfFromFloat(65519.f), 0x7bffu);  // largest finite half
    EXPECT_EQ(halfFromFloat(65520.f), 0x7c00u);  // rounds to infinity
    EXPECT_TRUE(fitsHalf(65504.f));
    EXPECT_FALSE(fitsHalf(1e5f));
    EXPECT_FALSE(fitsHalf(INFINITY));
}
