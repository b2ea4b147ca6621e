#include "NCCore/Realtime/SPSCRingBuffer.h"

#include <gtest/gtest.h>

#include <numeric>
#include <vector>

namespace wexlo {
namespace {

std::vector<float> ramp(int64_t count, float start = 1.0f) {
    std::vector<float> v(static_cast<size_t>(count));
    std::iota(v.begin(), v.end(), start);
    return v;
}

TEST(SPSCRingBuffer, StartsEmpty) {
    SPSCRingBuffer ring(16);
    EXPECT_EQ(ring.capacity(), 16);
    EXPECT_EQ(ring.availableToRead(), 0);
    EXPECT_EQ(ring.availableToWrite(), 16);
}

TEST(SPSCRingBuffer, WriteIsAllOrNothing) {
    SPSCRingBuffer ring(8);
    const auto six = ramp(6);
    ASSERT_TRUE(ring.write(six.data(), 6));
    const auto three = ramp(3, 100.0f);
    EXPECT_FALSE(ring.write(three.data(), 3));
    EXPECT_EQ(ring.availableToRead(), 6);
    EXPECT_TRUE(ring.write(three.data(), 2));
    EXPECT_EQ(ring.availableToRead(), 8);
    EXPECT_EQ(ring.availableToWrite(), 0);
    EXPECT_FALSE(ring.write(three.data(), 1));

    std::vector<float> out(8);
    ASSERT_TRUE(ring.read(out.data(), 8));
    EXPECT_EQ(out, (std::vector<float>{1, 2, 3, 4, 5, 6, 100, 101}));
}

TEST(SPSCRingBuffer, ShortReadLeavesDestinationAndHeadAlone) {
    SPSCRingBuffer ring(8);
    const auto five = ramp(5);
    ASSERT_TRUE(ring.write(five.data(), 5));
    std::vector<float> out(6, -1.0f);
    EXPECT_FALSE(ring.read(out.data(), 6));
    EXPECT_EQ(out, std::vector<float>(6, -1.0f));
    EXPECT_EQ(ring.availableToRead(), 5);
    ASSERT_TRUE(ring.read(out.data(), 5));
    EXPECT_EQ(std::vector<float>(out.begin(), out.begin() + 5), five);
}

TEST(SPSCRingBuffer, ZeroCountsSucceedEvenWhenFullOrEmpty) {
    SPSCRingBuffer ring(4);
    float sample = 0.0f;
    EXPECT_TRUE(ring.read(&sample, 0));
    const auto four = ramp(4);
    ASSERT_TRUE(ring.write(four.data(), 4));
    EXPECT_TRUE(ring.write(four.data(), 0));
    EXPECT_EQ(ring.availableToRead(), 4);
}

TEST(SPSCRingBuffer, WrappingWriteReadsBackInOrder) {
    // Every start position and a block that crosses the end of storage from each of them.
    for (int64_t offset = 0; offset < 7; ++offset) {
        SPSCRingBuffer ring(7);
        std::vector<float> scratch(7);
        const auto filler = ramp(offset, 50.0f);
        ASSERT_TRUE(ring.write(filler.data(), offset));
        ASSERT_TRUE(ring.read(scratch.data(), offset));
        const auto block = ramp(6, 10.0f);
        ASSERT_TRUE(ring.write(block.data(), 6)) << offset;
        std::vector<float> out(6);
        ASSERT_TRUE(ring.read(out.data(), 6)) << offset;
        EXPECT_EQ(out, block) << "offset " << offset;
    }
}

TEST(SPSCRingBuffer, DropDiscardsEverythingReadable) {
    SPSCRingBuffer ring(256);
    const auto hundred = ramp(100);
    ASSERT_TRUE(ring.write(hundred.data(), 100));
    ring.drop();
    EXPECT_EQ(ring.availableToRead(), 0);
    EXPECT_EQ(ring.availableToWrite(), 256);
    // Indices keep growing after a drop; the next write lands behind the dropped data.
    const auto next = ramp(200, 1000.0f);
    ASSERT_TRUE(ring.write(next.data(), 200));
    std::vector<float> out(200);
    ASSERT_TRUE(ring.read(out.data(), 200));
    EXPECT_EQ(out, next);
}

TEST(SPSCRingBuffer, SkipDiscardsTheOldestOrNothing) {
    SPSCRingBuffer ring(256);
    const auto data = ramp(200);
    ASSERT_TRUE(ring.write(data.data(), 200));
    EXPECT_FALSE(ring.skip(201));
    EXPECT_EQ(ring.availableToRead(), 200);
    ASSERT_TRUE(ring.skip(150));
    std::vector<float> out(50);
    ASSERT_TRUE(ring.read(out.data(), 50));
    EXPECT_EQ(out, std::vector<float>(data.begin() + 150, data.end()));
}

TEST(SPSCRingBufferDeath, NonPositiveCapacityStops) {
    EXPECT_DEATH(SPSCRingBuffer(0), "capacity must be positive");
    EXPECT_DEATH(SPSCRingBuffer(-8), "capacity must be positive");
}

TEST(SPSCRingBufferDeath, NegativeCountsStop) {
    SPSCRingBuffer ring(8);
    float buffer[8] = {};
    EXPECT_DEATH(ring.write(buffer, -1), "must not be negative");
    EXPECT_DEATH(ring.read(buffer, -1), "must not be negative");
    EXPECT_DEATH(ring.skip(-1), "must not be negative");
}

}  // namespace
}  // namespace wexlo
