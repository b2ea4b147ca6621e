// Half conversions against the compiler's own _Float16 arithmetic.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>

#include "onnx/Half.h"

using korvel::onnx::fits_half;
using korvel::onnx::float_from_half;
using korvel::onnx::half_from_float;

TEST(Half, EveryHalfWidensExactlyAndNarrowsBack) {
    for (uint32_t h = 0; h <= 0xffffu; ++h) {
        const auto bits = static_cast<uint16_t>(h);
        const float f = float_from_half(bits);
        const float want = static_cast<float>(std::bit_cast<_Float16>(bits));
        if (std::isnan(want)) {
            ASSERT_TRUE(std::isnan(f)) << h;
            ASSERT_TRUE(std::isnan(float_from_half(half_from_float(f)))) << h;
            continue;
        }
        ASSERT_EQ(std::bit_cast<uint32_t>(f), std::bit_cast<uint32_t>(want)) << h;
        ASSERT_EQ(half_from_float(f), bits) << h;
    }
}

TEST(Half, FloatsRoundToNearestEven) {
    // A sweep over all float bit patterns, and the halfway points between neighbouring halves
    // (ties go to the even one), subnormal and overflow ranges included.
    auto check = [](float f) {
        const uint16_t want = std::bit_cast<uint16_t>(static_cast<_Float16>(f));
        if (std::isnan(f)) {
            EXPECT_TRUE(std::isnan(float_from_half(half_from_float(f))));
            return;
        }
        EXPECT_EQ(half_from_float(f), want) << f;
    };
    for (uint64_t b = 0; b <= 0xffffffffu; b += 65521) check(std::bit_cast<float>(static_cast<uint32_t>(b)));
    for (uint32_t h = 0; h < 0x7bffu; ++h) {
        const float lo = float_from_half(static_cast<uint16_t>(h)), hi = float_from_half(static_cast<uint16_t>(h + 1));
        const float mid = lo + (hi - lo) / 2;
        check(mid);
        check(-mid);
        check(std::nextafter(mid, 0.f));
        check(std::nextafter(mid, 1e6f));
    }
    EXPECT_EQ(half_from_float(65519.f), 0x7bffu);  // largest finite half
    EXPECT_EQ(half_from_float(65520.f), 0x7c00u);  // rounds to infinity
    EXPECT_TRUE(fits_half(65504.f));
    EXPECT_FALSE(fits_half(1e5f));
    EXPECT_FALSE(fits_half(INFINITY));
}
