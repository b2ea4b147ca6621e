#include "NCCore/Realtime/SampleGuard.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace wexlo {

namespace {
// Integer tests on the bit pattern: immune to fast-math assumptions about NaN, and they
// vectorise as plain compares and blends. Positive floats order like their bit patterns, and
// every NaN's magnitude pattern lies above the infinity's.
constexpr uint32_t signBit = 0x8000'0000u;
constexpr int32_t boundBits = std::bit_cast<int32_t>(SampleGuard::bound);
constexpr int32_t infinityBits = 0x7f80'0000;
// Chunks keep the per-chunk count in 32 bits, which the vectoriser handles best.
constexpr int64_t chunk = 1 << 16;

int32_t magnitudeBits(const float* sample) noexcept {
    uint32_t bits;
    std::memcpy(&bits, sample, sizeof bits);
    return static_cast<int32_t>(bits & ~signBit);
}

int32_t applyChunk(float* samples, int32_t count) noexcept {
    // Sound audio, the normal case, is only read: a scan with no store is about three times
    // cheaper than the repair pass below.
    uint32_t outside = 0;
    for (int32_t i = 0; i < count; ++i) outside |= static_cast<uint32_t>(magnitudeBits(samples + i) > boundBits);
    if (outside == 0) return 0;

    int32_t replaced = 0;
    for (int32_t i = 0; i < count; ++i) {
        uint32_t bits;
        std::memcpy(&bits, samples + i, sizeof bits);
        const int32_t magnitude = static_cast<int32_t>(bits & ~signBit);
        // All-ones masks instead of conditionals keep the loop free of branches.
        const uint32_t inside = 0u - static_cast<uint32_t>(magnitude <= boundBits);
        const uint32_t finite = 0u - static_cast<uint32_t>(magnitude < infinityBits);
        const uint32_t clamped = (bits & signBit) | static_cast<uint32_t>(boundBits);
        bits = (bits & inside) | (clamped & finite & ~inside);
        std::memcpy(samples + i, &bits, sizeof bits);
        replaced += static_cast<int32_t>(inside + 1u);  // 0 when inside, 1 when replaced
    }
    return replaced;
}
}  // namespace

int64_t SampleGuard::apply(float* samples, int64_t count) noexcept {
    int64_t replaced = 0;
    for (int64_t done = 0; done < count;) {
        const int64_t n = std::min(chunk, count - done);
        replaced += applyChunk(samples + done, static_cast<int32_t>(n));
        done += n;
    }
    return replaced;
}

}  // namespace wexlo
