#pragma once

#include <cstddef>
#include <deque>
#include <optional>
#include <span>

#include "NCCore/Realtime/LevelMeter.h"

namespace wexlo {

// The main thread's view of a route's recent frames: what a meter shows now, the peaks it
// holds, and how much quieter the pauses became.
class LevelHistory {
public:
    static constexpr size_t windowFrames = 500;        // 5 s of 10 ms frames
    static constexpr size_t minimumNoiseFrames = 100;  // 1 s of pauses before a figure is shown
    static constexpr size_t peakHoldFrames = 150;      // 1.5 s
    // Everything below this shows as silence: the meters' and the figure's floor.
    static constexpr double floorDb = -100.0;

    struct Reading {
        double beforeDb = floorDb;  // RMS of the frames since the previous reading
        double afterDb = floorDb;
        double beforePeakDb = floorDb;  // highest sample peak held over peakHoldFrames
        double afterPeakDb = floorDb;
        std::optional<double> noiseRemovedDb;
    };

    void add(const FrameLevelRecord& frame);
    void clear();
    // Also starts the next interval for the RMS values.
    Reading takeReading();
    size_t size() const { return frames_.size(); }

    // 20·log10, floored at floorDb.
    static double toDb(double linear);
    // Ratio of the before and after energies over the noise-only frames among `frames`, in dB;
    // absent while they add up to less than minimumNoiseFrames. A frame is noise-only when the
    // engine said so; frames without a verdict count when they are among the quietest (within
    // 3 dB of the tenth percentile of those frames' before levels).
    static std::optional<double> noiseRemovedDb(std::span<const FrameLevelRecord> frames);

private:
    std::deque<FrameLevelRecord> frames_;
    double intervalBeforeEnergy_ = 0.0;
    double intervalAfterEnergy_ = 0.0;
    size_t intervalFrames_ = 0;
};

}  // namespace wexlo
