#pragma once

#include <array>
#include <cstdint>
#include <memory>

#include "NCCore/Audio/NCAudioFormat.h"
#include "NCCore/Audio/RTProcessor.h"
#include "NCCore/Realtime/BypassFlag.h"
#include "NCCore/Realtime/LevelMeter.h"
#include "NCCore/Realtime/PipelineStats.h"
#include "NCCore/Realtime/PrimingTarget.h"
#include "NCCore/Realtime/SPSCRingBuffer.h"

namespace wexlo {

// Turns the ring of 48 kHz mono samples into engine frames and then into device blocks of
// any size. Runs on the playback IO thread only; it is the ring's single consumer.
//
// A stall on either side leaves the ring holding more than the priming put there (the producer
// catches up in a burst, or went on while playback stood still), and at steady rates nothing
// would ever take that backlog away again. So the loop watches the lowest fill level at the
// start of its callbacks over each second of playback; when even that lowest level held whole
// frames beyond the target, it discards that many of the oldest frames (counted in
// framesDropped). The lowest level afterwards is still at least the target, more than a
// priming leaves at the same point, so this never makes a route tighter than a fresh start.
class RenderLoop {
public:
    // Samples of playback over which the lowest fill level is taken, one second.
    static constexpr int64_t kBacklogWindow = 48000;

    // Primes with a fixed `primingFrames` (> 0) whole frames.
    RenderLoop(std::shared_ptr<SPSCRingBuffer> ring, RTProcessor processor, std::shared_ptr<PipelineStats> stats,
               int64_t primingFrames, std::shared_ptr<BypassFlag> bypass);
    // Primes with the pipeline's current target (> 0) and raises it after each underrun. With
    // `levels`, each frame's levels before and after the engine are recorded there. `upstream` is
    // the raw ring of a processing thread that fills `ring` (see render).
    RenderLoop(std::shared_ptr<SPSCRingBuffer> ring, RTProcessor processor, std::shared_ptr<PipelineStats> stats,
               std::shared_ptr<PrimingTarget> priming, std::shared_ptr<BypassFlag> bypass,
               std::shared_ptr<LevelMeter> levels = nullptr, std::shared_ptr<const SPSCRingBuffer> upstream = nullptr);
    RenderLoop(const RenderLoop&) = delete;
    RenderLoop& operator=(const RenderLoop&) = delete;

    // Fills each of the `channelCount` buffers with the same `frames` mono samples; silence
    // while priming or after an underrun. Priming ends when the audio in flight reaches the
    // target: what the ring holds and, behind a processing thread, the raw samples that make no
    // whole frame yet. Those will be played as surely as the ring's, a frame later at most, so
    // counting them lets blocks that leave remainders start a fraction of a frame earlier.
    // Whole raw frames still waiting for the thread do not count: a thread that finishes them
    // only after this callback would leave the next one short.
    void render(float* const* channels, int channelCount, int64_t frames);

    // What the next priming waits for, in flight.
    int64_t primingSamples() const { return priming_->samples(); }
    const std::shared_ptr<PrimingTarget>& priming() const { return priming_; }
    bool isPrimed() const { return primed_; }

private:
    static constexpr int64_t kFrame = NCAudioFormat::frameSize;

    void fillSilence(float* const* channels, int channelCount, int64_t from, int64_t to) const;
    void shedStandingBacklog(SPSCRingBuffer& ring, int64_t frames);
    void restartBacklogWindow();

    const std::shared_ptr<SPSCRingBuffer> ring_;
    const RTProcessor processor_;
    const std::shared_ptr<PipelineStats> stats_;
    const std::shared_ptr<PrimingTarget> priming_;
    const std::shared_ptr<BypassFlag> bypass_;
    const std::shared_ptr<LevelMeter> levels_;
    const std::shared_ptr<const SPSCRingBuffer> upstream_;
    std::array<float, kFrame> processedFrame_{};
    int64_t processedOffset_ = kFrame;
    bool primed_ = false;
    bool hasPrimedOnce_ = false;
    int64_t windowSamples_ = 0;
    int64_t windowLowestLevel_ = INT64_MAX;
};

}  // namespace wexlo
