#pragma once

#include <atomic>
#include <cstdint>
#include <limits>
#include <optional>

namespace wexlo {

class SPSCRingBuffer;

// Counters of one running pipeline. Audio threads update the public atomics directly, always
// relaxed; readers get a Snapshot, which is not an atomic cut across counters.
class PipelineStats {
public:
    struct Snapshot {
        int64_t framesProcessed = 0;
        int64_t underruns = 0;
        int64_t overruns = 0;
        int64_t captureErrors = 0;
        int64_t captureConverterErrors = 0;
        int64_t playbackConverterErrors = 0;
        int64_t fifoOverruns = 0;
        int64_t framesDropped = 0;
        int64_t reprimes = 0;
        int64_t rateChanges = 0;
        int64_t autoRebuilds = 0;
        int64_t ringLowWatermark = 0;
        int64_t ringHighWatermark = 0;
        std::optional<double> inputConfiguredSampleRate;
        std::optional<double> outputConfiguredSampleRate;
        int64_t replacedSamples = 0;
        int64_t lostCycles = 0;
        int64_t graphXruns = 0;

        bool hasConverterError() const { return captureConverterErrors > 0 || playbackConverterErrors > 0; }
        bool operator==(const Snapshot&) const = default;
    };

    // Low watermark before anything was observed.
    static constexpr int64_t noLowWatermark = std::numeric_limits<int64_t>::max();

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

    std::atomic<int64_t> framesProcessed{0};
    std::atomic<int64_t> underruns{0};
    std::atomic<int64_t> overruns{0};
    std::atomic<int64_t> captureErrors{0};
    std::atomic<int64_t> captureConverterErrors{0};
    std::atomic<int64_t> playbackConverterErrors{0};
    std::atomic<int64_t> fifoOverruns{0};
    std::atomic<int64_t> framesDropped{0};
    std::atomic<int64_t> reprimes{0};
    std::atomic<int64_t> rateChanges{0};
    std::atomic<int64_t> autoRebuilds{0};
    std::atomic<int64_t> ringLowWatermark{noLowWatermark};
    std::atomic<int64_t> ringHighWatermark{0};
    // IEEE-754 bit patterns of the devices' configured rates; 0 means unset.
    std::atomic<uint64_t> inputConfiguredRateBits{0};
    std::atomic<uint64_t> outputConfiguredRateBits{0};
    // Samples that were not finite or beyond SampleGuard::bound on their way into or out of an
    // engine (bypassed frames included), replaced there; a sample count, not an event count.
    std::atomic<int64_t> replacedSamples{0};
    // Device cycles that ran without one of the route's buffers (that cycle's audio is lost), and
    // graph positions the route's devices skipped; the IO units add to both from their IO threads.
    std::atomic<int64_t> lostCycles{0};
    std::atomic<int64_t> graphXruns{0};
};

}  // namespace wexlo
