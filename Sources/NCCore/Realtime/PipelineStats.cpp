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
#define WEXLO_LOAD_COUNTER(name, measuredName, initial) s.name = name.load(relaxed);
    WEXLO_PIPELINE_COUNTERS(WEXLO_LOAD_COUNTER)
#undef WEXLO_LOAD_COUNTER
    if (s.ringLowWatermark == noLowWatermark) s.ringLowWatermark = 0;
    s.inputConfiguredSampleRate = rateFromBits(inputConfiguredRateBits.load(relaxed));
    s.outputConfiguredSampleRate = rateFromBits(outputConfiguredRateBits.load(relaxed));
    s.replacedSamples = replacedSamples.load(relaxed);
    return s;
}

void PipelineStats::incrementAutoRebuilds() { autoRebuilds.fetch_add(1, relaxed); }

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

void PipelineStats::updateRingWatermarks(const SPSCRingBuffer& ring) { updateRingWatermarks(ring.availableToRead()); }

}  // namespace wexlo
