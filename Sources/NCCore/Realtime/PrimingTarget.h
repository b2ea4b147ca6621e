#pragma once

#include <atomic>
#include <cstdint>
#include <optional>

namespace wexlo {

// How many 480-sample frames the render loop waits for before it plays, shared by one pipeline's
// threads. A pipeline starts as low as its devices' block sizes allow, so an idle route plays with
// the least delay; each underrun raises the target by one frame up to the ceiling, so a route that
// turned out too tight settles deeper. It never falls while the pipeline lives.
//
// Threads: the render loop (playback IO thread) reads it and calls raiseAfterUnderrun; the
// processing thread reads it for its in-flight limit; the control side reads it for the latency
// estimate. All relaxed: each reader only needs some recent value, and no other data is published
// through it. Nothing here allocates, locks or blocks.
class PrimingTarget {
public:
    static constexpr int64_t kDefaultCeiling = 3;

    // A target fixed at `frames` (>= 0): no raising.
    explicit PrimingTarget(int64_t frames);
    // Starts at `initial`, raised one frame per underrun up to `ceiling`; 0 <= initial <= ceiling.
    PrimingTarget(int64_t initial, int64_t ceiling);
    PrimingTarget(const PrimingTarget&) = delete;
    PrimingTarget& operator=(const PrimingTarget&) = delete;

    int64_t frames() const { return frames_.load(std::memory_order_relaxed); }
    int64_t ceiling() const { return ceiling_; }
    // Control side, before any audio thread uses the target: where a new pipeline starts
    // (0 <= frames <= ceiling).
    void startAt(int64_t frames);
    // Render loop only (the single writer). Returns the new target.
    int64_t raiseAfterUnderrun();

    // The lowest target, in frames, that covers the blocks of each device (`bufferFrames` at the
    // device's `sampleRate`; absent sizes count as 10 ms, rates that are not valid as 48 kHz): one
    // frame for blocks that divide a frame, more where blocks and frames leave remainders. At
    // least 1 and at most `ceiling`.
    static int64_t initialFrames(std::optional<uint32_t> inputBufferFrames, double inputSampleRate,
                                 std::optional<uint32_t> outputBufferFrames, double outputSampleRate, int64_t ceiling);

private:
    std::atomic<int64_t> frames_;
    const int64_t ceiling_;
};

}  // namespace wexlo
