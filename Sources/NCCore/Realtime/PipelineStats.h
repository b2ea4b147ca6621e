#pragma once

#include <atomic>
#include <cstdint>
#include <limits>
#include <optional>

// The counters every report of a pipeline carries, listed once for the snapshot, the runtime
// measurement (under `measuredName`), the popup's values and the diagnostics:
// X(name, measuredName, initial value of the atomic).
#define WEXLO_PIPELINE_COUNTERS(X)                                       \
    X(framesProcessed, renderFrames, 0)                                  \
    X(underruns, underruns, 0)                                           \
    X(overruns, overruns, 0)                                             \
    X(captureErrors, captureErrors, 0)                                   \
    X(captureConverterErrors, captureConverterErrors, 0)                 \
    X(playbackConverterErrors, playbackConverterErrors, 0)               \
    X(fifoOverruns, fifoOverruns, 0)                                     \
    X(framesDropped, framesDropped, 0)                                   \
    X(reprimes, reprimes, 0)                                             \
    X(rateChanges, rateChanges, 0)                                       \
    X(autoRebuilds, autoRebuilds, 0)                                     \
    X(ringLowWatermark, ringLowWatermark, PipelineStats::noLowWatermark) \
    X(ringHighWatermark, ringHighWatermark, 0)                           \
    X(lostCycles, lostCycles, 0)                                         \
    X(graphXruns, graphXruns, 0)

namespace wexlo {

class SPSCRingBuffer;

// Counters of one running pipeline. Audio threads update the public atomics directly, always
// relaxed; readers get a Snapshot, which is not an atomic cut across counters.
class PipelineStats {
public:
    // Low watermark before anything was observed.
    static constexpr int64_t noLowWatermark = std::numeric_limits<int64_t>::max();

    struct Snapshot {
#define WEXLO_SNAPSHOT_COUNTER(name, measuredName, initial) int64_t name = 0;
        WEXLO_PIPELINE_COUNTERS(WEXLO_SNAPSHOT_COUNTER)
#undef WEXLO_SNAPSHOT_COUNTER
        std::optional<double> inputConfiguredSampleRate;
        std::optional<double> outputConfiguredSampleRate;
        int64_t replacedSamples = 0;

        bool hasConverterError() const { return captureConverterErrors > 0 || playbackConverterErrors > 0; }
        bool operator==(const Snapshot&) const = default;
    };

    PipelineStats() = default;
    PipelineStats(const PipelineStats&) = delete;
    PipelineStats& operator=(const PipelineStats&) = delete;

    Snapshot snapshot() const;
    void incrementAutoRebuilds();
    // The controllers carry these totals across pipeline rebuilds and install them here.
    void setControlCounters(int64_t rateChanges, int64_t autoRebuilds);
    // Widens the watermarks to include `fillLevel`; safe against concurrent updaters.
    void updateRingWatermarks(int64_t fillLevel);
    void updateRingWatermarks(const SPSCRingBuffer& ring);

#define WEXLO_ATOMIC_COUNTER(name, measuredName, initial) std::atomic<int64_t> name{initial};
    WEXLO_PIPELINE_COUNTERS(WEXLO_ATOMIC_COUNTER)
#undef WEXLO_ATOMIC_COUNTER
    // lostCycles: device cycles that ran without one of the route's buffers (that cycle's audio is
    // lost); graphXruns: graph positions the route's devices skipped. The IO units add to both
    // from their IO threads.
    // IEEE-754 bit patterns of the devices' configured rates; 0 means unset.
    std::atomic<uint64_t> inputConfiguredRateBits{0};
    std::atomic<uint64_t> outputConfiguredRateBits{0};
    // Samples that were not finite or beyond SampleGuard::bound on their way into or out of an
    // engine (bypassed frames included), replaced there; a sample count, not an event count.
    std::atomic<int64_t> replacedSamples{0};
};

}  // namespace wexlo
