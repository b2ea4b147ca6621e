#include "NCCore/Realtime/RenderLoop.h"

#include <algorithm>
#include <cstring>

#include "AudioHAL/Precondition.h"
#include "NCCore/Realtime/SampleGuard.h"
#include "NCCore/Support/DenormalMode.h"

namespace wexlo {

namespace {
std::shared_ptr<PrimingTarget> fixedPriming(int64_t primingFrames) {
    WEXLO_PRECONDITION(primingFrames > 0, "RenderLoop primingFrames must be positive");
    WEXLO_PRECONDITION(primingFrames <= INT64_MAX / 4 / NCAudioFormat::frameSize, "RenderLoop primingFrames too large");
    return std::make_shared<PrimingTarget>(primingFrames * NCAudioFormat::frameSize);
}
}  // namespace

RenderLoop::RenderLoop(std::shared_ptr<SPSCRingBuffer> ring, RTProcessor processor,
                       std::shared_ptr<PipelineStats> stats, int64_t primingFrames, std::shared_ptr<BypassFlag> bypass)
    : RenderLoop(std::move(ring), processor, std::move(stats), fixedPriming(primingFrames), std::move(bypass)) {}

RenderLoop::RenderLoop(std::shared_ptr<SPSCRingBuffer> ring, RTProcessor processor,
                       std::shared_ptr<PipelineStats> stats, std::shared_ptr<PrimingTarget> priming,
                       std::shared_ptr<BypassFlag> bypass, std::shared_ptr<LevelMeter> levels,
                       std::shared_ptr<const SPSCRingBuffer> upstream)
    : ring_(std::move(ring)),
      processor_(processor),
      stats_(std::move(stats)),
      priming_(std::move(priming)),
      bypass_(std::move(bypass)),
      levels_(std::move(levels)),
      upstream_(std::move(upstream)) {
    WEXLO_PRECONDITION(ring_ && stats_ && bypass_, "RenderLoop needs a ring, stats and a bypass flag");
    WEXLO_PRECONDITION(priming_ && priming_->samples() > 0, "RenderLoop priming target must be positive");
    WEXLO_PRECONDITION(processor_.processFunction != nullptr, "RenderLoop needs a process function");
}

void RenderLoop::fillSilence(float* const* channels, int channelCount, int64_t from, int64_t to) const {
    if (to <= from) return;
    for (int c = 0; c < channelCount; ++c) {
        std::memset(channels[c] + from, 0, static_cast<size_t>(to - from) * sizeof(float));
    }
}

void RenderLoop::restartBacklogWindow() {
    windowSamples_ = 0;
    windowLowestLevel_ = INT64_MAX;
}

void RenderLoop::shedStandingBacklog(SPSCRingBuffer& ring, int64_t frames) {
    windowLowestLevel_ = std::min(windowLowestLevel_, ring.availableToRead());
    windowSamples_ += frames;
    if (windowSamples_ < kBacklogWindow) return;
    const int64_t excessFrames = (windowLowestLevel_ - priming_->samples()) / kFrame;
    // Only this thread reads the ring, so what was readable at the lowest point still is.
    if (excessFrames > 0 && ring.skip(excessFrames * kFrame)) {
        stats_->framesDropped.fetch_add(excessFrames, std::memory_order_relaxed);
    }
    restartBacklogWindow();
}

void RenderLoop::render(float* const* channels, int channelCount, int64_t frames) {
    flushDenormalsOnceOnThisThread();  // the device thread is not ours to set up at its start
    PipelineStats& stats = *stats_;
    SPSCRingBuffer& ring = *ring_;

    if (!primed_) {
        // Nothing of a frame is in hand while priming. The raw remainder does not change when the
        // thread moves a whole frame between the two rings, so the sum never counts one twice.
        const int64_t level = ring.availableToRead();
        const int64_t inFlight = level + (upstream_ ? upstream_->availableToRead() % kFrame : 0);
        if (inFlight < priming_->samples()) {
            stats.updateRingWatermarks(level);
            fillSilence(channels, channelCount, 0, frames);
            return;
        }
        primed_ = true;
        restartBacklogWindow();
        if (hasPrimedOnce_) {
            stats.reprimes.fetch_add(1, std::memory_order_relaxed);
        } else {
            hasPrimedOnce_ = true;
        }
    }
    if (frames <= 0) return;
    shedStandingBacklog(ring, frames);

    int64_t position = 0;
    for (;;) {
        if (processedOffset_ == kFrame) {
            if (!ring.read(processedFrame_.data(), kFrame)) {
                stats.underruns.fetch_add(1, std::memory_order_relaxed);
                primed_ = false;
                // The re-prime that follows waits for one frame more, up to the ceiling.
                priming_->raiseAfterUnderrun();
                fillSilence(channels, channelCount, position, frames);
                return;
            }
            stats.updateRingWatermarks(ring);
            // Whatever a capture device delivered, the engine and the output device get only
            // sound samples, and so does the device when the engine itself misbehaves.
            int64_t replaced = SampleGuard::apply(processedFrame_.data(), kFrame);
            const FrameLevel before = levels_ ? FrameLevel::measure(processedFrame_.data(), kFrame) : FrameLevel{};
            const bool engineRuns = !bypass_->isBypassed();
            if (engineRuns) {
                processor_.processFunction(processor_.state, processedFrame_.data(), static_cast<int32_t>(kFrame));
                replaced += SampleGuard::apply(processedFrame_.data(), kFrame);
            }
            if (levels_) {
                levels_->record(before, engineRuns ? FrameLevel::measure(processedFrame_.data(), kFrame) : before,
                                engineRuns);
            }
            if (replaced != 0) stats.replacedSamples.fetch_add(replaced, std::memory_order_relaxed);
            stats.framesProcessed.fetch_add(1, std::memory_order_relaxed);
            processedOffset_ = 0;
        }
        const int64_t n = std::min(frames - position, kFrame - processedOffset_);
        for (int c = 0; c < channelCount; ++c) {
            std::memcpy(channels[c] + position, processedFrame_.data() + processedOffset_,
                        static_cast<size_t>(n) * sizeof(float));
        }
        processedOffset_ += n;
        position += n;
        if (position == frames) return;
    }
}

}  // namespace wexlo
