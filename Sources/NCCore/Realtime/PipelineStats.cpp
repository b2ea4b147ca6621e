#include "NCCore/Realtime/PipelineStats.h"

#include <bit>

#include "NCCore/Realtime/SPSCRingBuffer.h"

namespace wexlo {

namespace {
constexpr auto relaxed = std::memory_order_relaxed;

std::optional<double> rateFromBits(uint64_t bits) {
    if (bits == 0) return std::nullopt;
    return std::bit_cast<double>(bits);
}
}  // namespace

PipelineStats::Snapshot PipelineStats::snapshot() const {
    Snapshot s;
    s.framesProcessed = framesProcessed.load(relaxed);
    s.underruns = underruns.load(relaxed);
    s.overruns = overruns.load(relaxed);
    s.captureErrors = captureErrors.load(relaxed);
    s.captureConverterErrors = captureConverterErrors.load(relaxed);
    s.playbackConverterErrors = playbackConverterErrors.load(relaxed);
    s.fifoOverruns = fifoOverruns.load(relaxed);
    s.framesDropped = framesDropped.load(relaxed);
    s.reprimes = reprimes.load(relaxed);
    s.rateChanges = rateChanges.load(relaxed);
    s.autoRebuilds = autoRebuilds.load(relaxed);
    const int64_t low = ringLowWatermark.load(relaxed);
    s.ringLowWatermark = low == noLowWatermark ? 0 : low;
    s.ringHighWatermark = ringHighWatermark.load(relaxed);
    s.inputConfiguredSampleRate = rateFromBits(inputConfiguredRateBits.load(relaxed));
    s.outputConfiguredSampleRate = rateFromBits(outputConfiguredRateBits.load(relaxed));
    s.replacedSamples = replacedSamples.load(relaxed);
    s.lostCycles = lostCycles.load(relaxed);
    s.graphXruns = graphXruns.load(relaxed);
    return s;
}

void PipelineStats::incrementAutoRebuilds() {
    autoRebuilds.fetch_add(1, relaxed);
}

void PipelineStats::setControlCounters(int64_t rateChangesTotal, int64_t autoRebuildsTotal) {
    rateChanges.store(rateChangesTotal, relaxed);
    autoRebuilds.store(autoRebuildsTotal, relaxed);
}

void PipelineStats::updateRingWatermarks(int64_t fillLevel) {
    int64_t low = ringLowWatermark.load(relaxed);
    while (low > fillLevel && !ringLowWatermark.compare_exchange_weak(low, fillLevel, relaxed)) {
    }
    int64_t high = ringHighWatermark.load(relaxed);
    while (high < fillLevel && !ringHighWatermark.compare_exchange_weak(high, fillLevel, relaxed)) {
    }
}

void PipelineStats::updateRingWatermarks(const SPSCRingBuffer& ring) {
    updateRingWatermarks(ring.availableToRead());
}

}  // namespace wexlo
