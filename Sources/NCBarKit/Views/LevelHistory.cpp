#include "NCBarKit/Views/LevelHistory.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace wexlo {

namespace {
// Per frame, so that silence on both sides reads 0 dB instead of dividing zero by zero.
constexpr double kFloorEnergy = 1e-10;
constexpr double kQuietMargin = 1.4125;  // 3 dB in amplitude: babble varies that much between frames
}  // namespace

double LevelHistory::toDb(double linear) {
    if (!(linear > 0.0)) return floorDb;
    return std::max(floorDb, 20.0 * std::log10(linear));
}

void LevelHistory::add(const FrameLevelRecord& frame) {
    frames_.push_back(frame);
    if (frames_.size() > windowFrames) frames_.pop_front();
    intervalBeforeEnergy_ += double(frame.before.rms) * frame.before.rms;
    intervalAfterEnergy_ += double(frame.after.rms) * frame.after.rms;
    ++intervalFrames_;
}

void LevelHistory::clear() {
    frames_.clear();
    intervalBeforeEnergy_ = intervalAfterEnergy_ = 0.0;
    intervalFrames_ = 0;
}

LevelHistory::Reading LevelHistory::takeReading() {
    Reading reading;
    if (intervalFrames_ > 0) {
        reading.beforeDb = toDb(std::sqrt(intervalBeforeEnergy_ / double(intervalFrames_)));
        reading.afterDb = toDb(std::sqrt(intervalAfterEnergy_ / double(intervalFrames_)));
    }
    intervalBeforeEnergy_ = intervalAfterEnergy_ = 0.0;
    intervalFrames_ = 0;
    float beforePeak = 0.0f;
    float afterPeak = 0.0f;
    const size_t held = std::min(frames_.size(), peakHoldFrames);
    for (auto it = frames_.end() - static_cast<std::ptrdiff_t>(held); it != frames_.end(); ++it) {
        beforePeak = std::max(beforePeak, it->before.peak);
        afterPeak = std::max(afterPeak, it->after.peak);
    }
    reading.beforePeakDb = toDb(beforePeak);
    reading.afterPeakDb = toDb(afterPeak);
    const std::vector<FrameLevelRecord> window(frames_.begin(), frames_.end());
    reading.noiseRemovedDb = noiseRemovedDb(window);
    return reading;
}

std::optional<double> LevelHistory::noiseRemovedDb(std::span<const FrameLevelRecord> frames) {
    using Verdict = FrameLevelRecord::Verdict;
    std::vector<float> undecided;
    for (const FrameLevelRecord& f : frames) {
        if (f.verdict == Verdict::unknown) undecided.push_back(f.before.rms);
    }
    float quietLimit = -1.0f;
    if (!undecided.empty()) {
        const size_t tenth = undecided.size() / 10;
        std::nth_element(undecided.begin(), undecided.begin() + static_cast<std::ptrdiff_t>(tenth), undecided.end());
        quietLimit = undecided[tenth] * static_cast<float>(kQuietMargin);
    }
    double before = 0.0;
    double after = 0.0;
    size_t count = 0;
    for (const FrameLevelRecord& f : frames) {
        const bool noise = f.verdict == Verdict::noise || (f.verdict == Verdict::unknown && f.before.rms <= quietLimit);
        if (!noise) continue;
        before += double(f.before.rms) * f.before.rms + kFloorEnergy;
        after += double(f.after.rms) * f.after.rms + kFloorEnergy;
        ++count;
    }
    if (count < minimumNoiseFrames) return std::nullopt;
    return 10.0 * std::log10(before / after);
}

}  // namespace wexlo
