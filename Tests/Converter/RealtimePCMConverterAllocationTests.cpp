/*
 * Checks that converting and resetting make no heap allocation once the converter is built. The
 * first test shows that AllocationCounter does register operator new, the resampler library and
 * the converter's constructor. The second sets up its buffers, arms the counter, runs a mixture of
 * FIFO-fed and callback-fed conversions with error cases and resets, and disarms before it reports
 * through gtest.
 */
#include <gtest/gtest.h>
#include <speex/speex_resampler.h>

#include <cmath>
#include <memory>
#include <vector>

#include "AllocationCounter.h"
#include "NCCore/Realtime/FixedSampleFIFO.h"
#include "NCCore/Realtime/RealtimePCMConverter.h"

namespace wexlo {
namespace {

using testing::AllocationCounter;

// The counter must see allocations from our code, from operator new and from inside the
// resampler library, or a clean result below would prove nothing.
TEST(AllocationCounter, SeesOperatorNewAndAllocationsInsideTheResampler) {
    AllocationCounter::arm();
    auto boxed = std::make_unique<volatile int>(1);
    // Disarmed before the expectation, so whatever gtest allocates stays out of the count.
    const int64_t fromNew = AllocationCounter::disarm();
    EXPECT_GE(fromNew, 1);

    int error = 0;
    AllocationCounter::arm();
    SpeexResamplerState* resampler = speex_resampler_init(1, 44100, 48000, 5, &error);
    const int64_t fromLibrary = AllocationCounter::disarm();
    speex_resampler_destroy(resampler);
    EXPECT_GE(fromLibrary, 1);

    AllocationCounter::arm();
    RealtimePCMConverter converter(48000, 44100, 64);
    EXPECT_GE(AllocationCounter::disarm(), 3);  // resampler, scratch, dry-run output
}

// Fills the whole request and carries the phase on in the context, so successive calls form one
// unbroken sine.
int32_t toneProc(void* context, float* destination, int64_t& frameCount) noexcept {
    auto* phase = static_cast<double*>(context);
    for (int64_t i = 0; i < frameCount; ++i) {
        destination[i] = static_cast<float>(0.5 * std::sin(*phase));
        *phase += 0.13;
    }
    return 0;
}

int32_t failingProc(void*, float*, int64_t& frameCount) noexcept {
    frameCount = 0;
    return 99;
}

TEST(RealtimePCMConverter, ConvertAndResetNeverAllocate) {
    struct Route {
        double source, destination;
    };
    for (const Route route : {Route{44100, 48000}, Route{48000, 44100}, Route{48000, 96000}, Route{44099.5, 48000}}) {
        RealtimePCMConverter converter(route.source, route.destination, 4096);
        FixedSampleFIFO fifo(8192);
        std::vector<float> deviceBlock(4096, 0.25f);
        std::vector<float> output(static_cast<size_t>(converter.maximumOutputFrames()));
        double phase = 0.0;
        const auto captureBlock = static_cast<int64_t>(route.source / 100.0);
        const auto playbackBlock = static_cast<int64_t>(route.destination / 100.0);
        // Failures are tallied, not asserted on the spot, because a failing gtest assertion builds
        // a message and would itself allocate inside the window.
        int64_t failures = 0;
        int64_t produced = 0;

        AllocationCounter::arm();
        for (int round = 0; round < 200; ++round) {
            // The size changes from round to round, at 44100 Hz between 441 and 447 frames, so the
            // drain below doesn't settle on one block length.
            fifo.write(deviceBlock.data(), captureBlock + round % 7);
            for (;;) {
                const auto result = converter.convert(fifo, output.data(), converter.maximumOutputFrames());
                produced += result.outputFrames;
                // An emptied FIFO ends the drain: convert then reports its input as unavailable,
                // which isn't counted as a failure.
                if (!result.succeeded() || result.inputFrames == 0) break;
            }
            const auto pulled = converter.convert(toneProc, &phase, output.data(), playbackBlock);
            failures += pulled.succeeded() ? 0 : 1;
            produced += pulled.outputFrames;
            failures += converter.convert(toneProc, &phase, output.data(), 0).status == -50 ? 0 : 1;
            failures += converter.convert(failingProc, &phase, output.data(), 10).status == 99 ? 0 : 1;
            if (round % 50 == 0) {
                failures += converter.reset() == 0 ? 0 : 1;
            }
        }
        const int64_t allocations = AllocationCounter::disarm();

        EXPECT_EQ(allocations, 0) << route.source << " -> " << route.destination;
        EXPECT_EQ(failures, 0);
        // Without any output, zero allocations would prove nothing.
        EXPECT_GT(produced, 0);
    }
}

}  // namespace
}  // namespace wexlo
