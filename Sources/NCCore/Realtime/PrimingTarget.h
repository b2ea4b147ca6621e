#pragma once

#include <atomic>
#include <cstdint>
#include <optional>

namespace wexlo {

// How much audio, in 48 kHz samples, must be in flight before the render loop plays, shared by one
// pipeline's threads. A pipeline starts as low as its devices' block sizes allow, so an idle route
// plays with the least delay; each underrun raises the target by one 480-sample frame up to the
// ceiling, so a route that turned out too tight settles deeper. It never falls while the pipeline
// lives.
//
// In flight counts samples, not whole frames (see RenderLoop), so the loop can start on a fraction
// of a frame where the blocks leave remainders: 704 samples on PipeWire's 256-sample blocks where
// whole frames took 960.
//
// Threads: the render loop (playback IO thread) reads it and calls raiseAfterUnderrun; the
// processing thread reads it for its in-flight limit; the control side reads it for the latency
// estimate. All relaxed: each reader only needs some recent value, and no other data is published
// through it. Nothing here allocates, locks or blocks.
class PrimingTarget {
public:
    // The ceiling, in frames, unless the devices need more to start at all.
    static constexpr int64_t kDefaultCeiling = 3;

    // A target fixed at `samples` (>= 0): no raising.
    explicit PrimingTarget(int64_t samples);
    // Starts at `initial` samples, raised one frame per underrun up to `ceiling` samples;
    // 0 <= initial <= ceiling.
    PrimingTarget(int64_t initial, int64_t ceiling);
    PrimingTarget(const PrimingTarget&) = delete;
    PrimingTarget& operator=(const PrimingTarget&) = delete;

    int64_t samples() const { return samples_.load(std::memory_order_relaxed); }
    int64_t ceiling() const { return ceiling_; }
    // Control side, before any audio thread uses the target: where a new pipeline starts
    // (>= 0). A start above the ceiling raises the ceiling to it, so devices whose blocks need
    // more than the ceiling can still play.
    void startAt(int64_t samples);
    // Render loop only (the single writer). Returns the new target.
    int64_t raiseAfterUnderrun();

    // The least in flight, in samples, with which blocks of these sizes never run the render
    // loop dry (`bufferFrames` at the device's `sampleRate`; absent sizes count as 10 ms, rates
    // that are not valid as 48 kHz): one frame for equal blocks that divide a frame, 704 samples
    // for PipeWire's 256 on both sides.
    static int64_t initialSamples(std::optional<uint32_t> inputBufferFrames, double inputSampleRate,
                                  std::optional<uint32_t> outputBufferFrames, double outputSampleRate);

private:
    std::atomic<int64_t> samples_;
    int64_t ceiling_;
};

}  // namespace wexlo
