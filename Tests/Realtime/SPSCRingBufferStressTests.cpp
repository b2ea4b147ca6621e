#include "NCCore/Realtime/SPSCRingBuffer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

namespace wexlo {
namespace {

// Sample values carry a running sequence number; floats hold integers exactly below 2^24.
constexpr int64_t kTotalSamples = 1'500'000;
static_assert(kTotalSamples < (1 << 24));

// Small deterministic generator so block sizes vary and the wrap point moves around.
struct Lcg {
    uint32_t state;
    int64_t next(int64_t bound) {
        state = state * 1664525u + 1013904223u;
        return 1 + static_cast<int64_t>((state >> 8) % static_cast<uint32_t>(bound));
    }
};

void produce(SPSCRingBuffer& ring, int64_t maxBlock) {
    std::vector<float> block(static_cast<size_t>(maxBlock));
    Lcg sizes{12345};
    int64_t next = 0;
    while (next < kTotalSamples) {
        const int64_t count = std::min(sizes.next(maxBlock), kTotalSamples - next);
        for (int64_t i = 0; i < count; ++i) block[static_cast<size_t>(i)] = static_cast<float>(next + i);
        while (!ring.write(block.data(), count)) std::this_thread::yield();
        next += count;
    }
}

TEST(SPSCRingBufferStress, ConcurrentTransferLosesDuplicatesAndReordersNothing) {
    SPSCRingBuffer ring(1031);  // prime, so block boundaries and the wrap rarely line up
    std::atomic<bool> done{false};
    std::atomic<int64_t> badFillLevels{0};

    // A third thread only observes, as the watermark updates do.
    std::thread observer([&] {
        while (!done.load(std::memory_order_relaxed)) {
            const int64_t fill = ring.availableToRead();
            const int64_t free = ring.availableToWrite();
            if (fill < 0 || fill > ring.capacity() || free < 0 || free > ring.capacity()) {
                badFillLevels.fetch_add(1, std::memory_order_relaxed);
            }
            std::this_thread::yield();
        }
    });
    std::thread producer([&] { produce(ring, 700); });

    std::vector<float> block(700);
    Lcg sizes{777};
    int64_t expected = 0;
    int64_t mismatches = 0;
    while (expected < kTotalSamples) {
        const int64_t count = std::min(sizes.next(700), kTotalSamples - expected);
        if (!ring.read(block.data(), count)) {
            std::this_thread::yield();
            continue;
        }
        for (int64_t i = 0; i < count; ++i) {
            if (block[static_cast<size_t>(i)] != static_cast<float>(expected + i)) ++mismatches;
        }
        expected += count;
    }
    producer.join();
    done = true;
    observer.join();

    EXPECT_EQ(mismatches, 0);
    EXPECT_EQ(badFillLevels.load(), 0);
    EXPECT_EQ(ring.availableToRead(), 0);
}

TEST(SPSCRingBufferStress, ConsumerDropsKeepOrderAndResumeCleanly) {
    SPSCRingBuffer ring(4096);
    std::atomic<bool> producerDone{false};
    std::thread producer([&] {
        produce(ring, 480);
        producerDone.store(true, std::memory_order_release);
    });

    std::vector<float> block(256);
    int64_t last = -1;
    int64_t violations = 0;
    int64_t reads = 0;
    int64_t delivered = 0;
    for (;;) {
        // Ring state read after the flag: once done is seen, everything written is visible.
        if (producerDone.load(std::memory_order_acquire) && ring.availableToRead() == 0) break;
        if (++reads % 64 == 0) {
            ring.drop();
            continue;
        }
        const int64_t readable = ring.availableToRead();
        const int64_t count = std::min<int64_t>(readable, 256);
        if (count == 0) {
            std::this_thread::yield();
            continue;
        }
        ASSERT_TRUE(ring.read(block.data(), count));
        // Drops may skip ahead, but within and across reads values only grow, and inside
        // one read they are consecutive.
        if (static_cast<int64_t>(block[0]) <= last) ++violations;
        for (int64_t i = 1; i < count; ++i) {
            if (block[static_cast<size_t>(i)] != block[0] + static_cast<float>(i)) ++violations;
        }
        last = static_cast<int64_t>(block[static_cast<size_t>(count - 1)]);
        delivered += count;
    }
    producer.join();
    EXPECT_EQ(violations, 0);
    EXPECT_LT(last, kTotalSamples);
    EXPECT_GT(delivered, 0);
}

}  // namespace
}  // namespace wexlo
