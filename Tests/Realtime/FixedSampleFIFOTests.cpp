#include "NCCore/Realtime/FixedSampleFIFO.h"

#include <gtest/gtest.h>

#include <numeric>
#include <vector>

namespace wexlo {
namespace {

std::vector<float> ramp(int64_t count, float start = 0.0f) {
    std::vector<float> v(static_cast<size_t>(count));
    std::iota(v.begin(), v.end(), start);
    return v;
}

std::vector<float> readAll(FixedSampleFIFO& fifo) {
    std::vector<float> out(static_cast<size_t>(fifo.count()));
    EXPECT_EQ(fifo.read(out.data(), static_cast<int64_t>(out.size())), static_cast<int64_t>(out.size()));
    return out;
}

TEST(FixedSampleFIFO, OverflowDiscardsOldestAndKeepsNewest) {
    FixedSampleFIFO fifo(8192);
    const auto first = ramp(8000);
    ASSERT_EQ(fifo.write(first.data(), 8000), 0);
    const auto second = ramp(500, 8000.0f);
    EXPECT_EQ(fifo.write(second.data(), 500), 308);
    EXPECT_EQ(fifo.count(), 8192);
    EXPECT_EQ(fifo.availableToWrite(), 0);
    // The 308 oldest (0..307) are gone; 308..8499 remain in order.
    EXPECT_EQ(readAll(fifo), ramp(8192, 308.0f));
}

TEST(FixedSampleFIFO, WriteLargerThanCapacityKeepsLastSamplesAtStart) {
    FixedSampleFIFO fifo(8192);
    const auto held = ramp(100, -100.0f);
    ASSERT_EQ(fifo.write(held.data(), 100), 0);
    std::vector<float> sink(37);
    ASSERT_EQ(fifo.read(sink.data(), 37), 37);  // readIndex away from 0
    const auto big = ramp(10000);
    EXPECT_EQ(fifo.write(big.data(), 10000), 63 + 1808);
    EXPECT_EQ(fifo.count(), 8192);
    const auto view = fifo.contiguousReadableSamples();
    ASSERT_EQ(view.size(), 8192u);  // starts at index 0, so all of it is contiguous
    EXPECT_EQ(std::vector<float>(view.begin(), view.end()), ramp(8192, 1808.0f));
}

TEST(FixedSampleFIFO, WrapsAroundAndReadsInOrder) {
    FixedSampleFIFO fifo(10);
    const auto a = ramp(7);
    ASSERT_EQ(fifo.write(a.data(), 7), 0);
    std::vector<float> out(5);
    ASSERT_EQ(fifo.read(out.data(), 5), 5);
    EXPECT_EQ(out, ramp(5));
    const auto b = ramp(6, 7.0f);
    ASSERT_EQ(fifo.write(b.data(), 6), 0);  // lands at 7..9 then 0..2
    EXPECT_EQ(fifo.count(), 8);

    const auto view = fifo.contiguousReadableSamples();
    EXPECT_EQ(std::vector<float>(view.begin(), view.end()), ramp(5, 5.0f));  // indices 5..9
    EXPECT_EQ(readAll(fifo), ramp(8, 5.0f));
}

TEST(FixedSampleFIFO, OverflowAcrossTheWrapKeepsOrder) {
    FixedSampleFIFO fifo(6);
    const auto a = ramp(5);
    ASSERT_EQ(fifo.write(a.data(), 5), 0);
    std::vector<float> out(3);
    ASSERT_EQ(fifo.read(out.data(), 3), 3);  // holds 3,4 at indices 3,4
    const auto b = ramp(5, 5.0f);
    EXPECT_EQ(fifo.write(b.data(), 5), 1);  // 7 samples into 6: the oldest (3) goes
    EXPECT_EQ(readAll(fifo), ramp(6, 4.0f));
}

TEST(FixedSampleFIFO, ReadConsumeAndRemoveAll) {
    FixedSampleFIFO fifo(8);
    std::vector<float> out(8, -1.0f);
    EXPECT_EQ(fifo.read(out.data(), 8), 0);
    EXPECT_TRUE(fifo.contiguousReadableSamples().empty());

    const auto a = ramp(6);
    fifo.write(a.data(), 6);
    EXPECT_EQ(fifo.read(out.data(), 0), 0);
    EXPECT_EQ(fifo.read(out.data(), -3), 0);
    EXPECT_EQ(fifo.read(out.data(), 4), 4);
    EXPECT_EQ(fifo.availableToRead(), 2);
    fifo.consume(0);
    fifo.consume(1);
    EXPECT_EQ(fifo.read(out.data(), 8), 1);
    EXPECT_EQ(out[0], 5.0f);

    fifo.write(a.data(), 6);
    fifo.removeAll();
    EXPECT_EQ(fifo.count(), 0);
    EXPECT_EQ(fifo.availableToWrite(), 8);
    EXPECT_EQ(fifo.write(a.data(), 0), 0);
    EXPECT_EQ(fifo.count(), 0);
}

TEST(FixedSampleFIFODeath, ProgrammingErrorsStop) {
    EXPECT_DEATH(FixedSampleFIFO(0), "capacity must be positive");
    FixedSampleFIFO fifo(4);
    float samples[4] = {1, 2, 3, 4};
    fifo.write(samples, 2);
    EXPECT_DEATH(fifo.consume(3), "consume");
    EXPECT_DEATH(fifo.consume(-1), "consume");
    EXPECT_DEATH(fifo.write(samples, -1), "must not be negative");
}

}  // namespace
}  // namespace wexlo
