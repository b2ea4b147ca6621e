// The weight arena: aligned blocks that stay put, growth past the first mapping, and the allocator
// that falls back to the heap without an arena.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

#include "onnx/PackedMatrix.h"
#include "onnx/WeightArena.h"

using korvel::onnx::PackedMatrix;
using korvel::onnx::WeightAllocator;
using korvel::onnx::WeightArena;
using korvel::onnx::WeightPrecision;
using korvel::onnx::WeightVector;

namespace {

uintptr_t address(const void* p) { return reinterpret_cast<uintptr_t>(p); }

TEST(WeightArenaTest, BlocksAreAlignedContiguousAndKeepTheirContents) {
    WeightArena arena(3 << 20);
    EXPECT_EQ(arena.mapped_bytes(), size_t{4} << 20);  // whole 2 MB pages
    auto* a = static_cast<unsigned char*>(arena.allocate(100));
    auto* b = static_cast<unsigned char*>(arena.allocate(1));
    EXPECT_EQ(address(a) % WeightArena::page, 0u) << "the first block starts a 2 MB page";
    EXPECT_EQ(address(b), address(a) + 128) << "blocks follow each other in 64-byte steps";
    std::memset(a, 0xab, 100);
    std::memset(b, 0xcd, 1);
    EXPECT_EQ(a[99], 0xab);
    EXPECT_EQ(b[0], 0xcd);
    EXPECT_EQ(arena.used_bytes(), 192u);
}

TEST(WeightArenaTest, GrowsPastTheExpectedSizeWithoutMovingEarlierBlocks) {
    for (size_t expected : {size_t{0}, size_t{1000}}) {
        WeightArena arena(expected);
        auto* first = static_cast<float*>(arena.allocate(sizeof(float) * 16));
        first[15] = 1.5f;
        // Larger than a page: a mapping of its own, still 2 MB aligned.
        void* big = arena.allocate(WeightArena::page + 1);
        EXPECT_EQ(address(big) % WeightArena::page, 0u);
        std::memset(big, 1, WeightArena::page + 1);
        EXPECT_EQ(first[15], 1.5f);
        EXPECT_GE(arena.mapped_bytes(), 2 * WeightArena::page + (expected ? WeightArena::page : 0));
    }
}

TEST(WeightArenaTest, VectorsCopyIntoTheSameArenaAndFallBackToTheHeapWithoutOne) {
    WeightArena arena(0);
    WeightVector<float> v(1000, 2.f, WeightAllocator<float>(&arena));
    const size_t used = arena.used_bytes();
    EXPECT_GE(used, 4000u);
    WeightVector<float> copy = v;
    EXPECT_EQ(copy.get_allocator().arena(), &arena);
    EXPECT_EQ(arena.used_bytes(), 2 * used);
    WeightVector<float> moved = std::move(copy);
    EXPECT_EQ(arena.used_bytes(), 2 * used) << "a move takes the block along";
    EXPECT_EQ(moved[999], 2.f);

    WeightVector<float> heap(10, 3.f);
    EXPECT_EQ(heap.get_allocator().arena(), nullptr);
    EXPECT_EQ(heap[9], 3.f);
}

TEST(WeightArenaTest, PackedMatrixInAnArenaMultipliesLikeOneOnTheHeap) {
    const int64_t k = 37, n = 70;
    std::vector<float> w(static_cast<size_t>(k * n)), x(static_cast<size_t>(k));
    for (size_t i = 0; i < w.size(); ++i) w[i] = static_cast<float>((i * 7919) % 101) / 101.f - 0.5f;
    for (size_t i = 0; i < x.size(); ++i) x[i] = static_cast<float>(i % 5) - 2.f;
    for (WeightPrecision storage : {WeightPrecision::fp32, WeightPrecision::fp16, WeightPrecision::int8}) {
        WeightArena arena(0);
        PackedMatrix inArena(w.data(), k, n, n, false, storage, &arena), onHeap(w.data(), k, n, n, false, storage);
        EXPECT_EQ(inArena.storage(), storage);
        EXPECT_GE(arena.used_bytes(), inArena.bytes()) << "the packed values are in the arena";
        std::vector<float> ya(static_cast<size_t>(n)), yh(static_cast<size_t>(n));
        inArena.multiply(x.data(), 1, k, nullptr, ya.data(), n);
        onHeap.multiply(x.data(), 1, k, nullptr, yh.data(), n);
        EXPECT_EQ(ya, yh) << "storage " << static_cast<int>(storage);
    }
}

}  // namespace
