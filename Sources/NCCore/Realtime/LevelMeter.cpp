#include "NCCore/Realtime/LevelMeter.h"

#include <algorithm>
#include <cmath>

namespace wexlo {

FrameLevel FrameLevel::measure(const float* samples, int64_t count) noexcept {
    if (count <= 0) return {};
    // Independent lanes so that the compiler can vectorise without reassociating one sum.
    constexpr int kLanes = 8;
    float sums[kLanes] = {};
    float peaks[kLanes] = {};
    int64_t i = 0;
    for (; i + kLanes <= count; i += kLanes) {
        for (int l = 0; l < kLanes; ++l) {
            const float x = samples[i + l];
            sums[l] += x * x;
            peaks[l] = std::max(peaks[l], std::fabs(x));
        }
    }
    for (int64_t l = 0; i < count; ++i, ++l) {
        sums[l] += samples[i] * samples[i];
        peaks[l] = std::max(peaks[l], std::fabs(samples[i]));
    }
    float sum = 0.0f;
    float peak = 0.0f;
    for (int l = 0; l < kLanes; ++l) {
        sum += sums[l];
        peak = std::max(peak, peaks[l]);
    }
    return {std::sqrt(sum / static_cast<float>(count)), peak};
}

LevelMeter::LevelMeter(SpeechDecision decision, int64_t engineLatencySamples)
    : decision_(decision),
      delayFrames_(std::clamp<int64_t>((engineLatencySamples + 240) / 480, 0, maxDelayFrames)),
      verdictLag_(std::clamp<int64_t>(decision.lagFrames, 0, delayFrames_)) {}

void LevelMeter::record(FrameLevel before, FrameLevel after, bool engineRan) noexcept {
    FrameLevelRecord::Verdict verdict = FrameLevelRecord::Verdict::unknown;
    if (engineRan && decision_.value) {
        const float value = decision_.value->load(std::memory_order_relaxed);
        if (std::isfinite(value)) {
            verdict =
                value < decision_.noiseBelow ? FrameLevelRecord::Verdict::noise : FrameLevelRecord::Verdict::speech;
        }
    }
    constexpr uint64_t kLine = maxDelayFrames + 1;
    inputs_[inputsSeen_ % kLine] = {before, FrameLevelRecord::Verdict::unknown};
    ++inputsSeen_;
    if (inputsSeen_ > static_cast<uint64_t>(verdictLag_)) {
        inputs_[(inputsSeen_ - 1 - static_cast<uint64_t>(verdictLag_)) % kLine].verdict = verdict;
    }
    if (!engineRan) {
        publish(before, before, FrameLevelRecord::Verdict::unknown);
        return;
    }
    // Until the engine has seen `delayFrames_` inputs its output is its own start-up.
    if (inputsSeen_ <= static_cast<uint64_t>(delayFrames_)) return;
    const Input& source = inputs_[(inputsSeen_ - 1 - static_cast<uint64_t>(delayFrames_)) % kLine];
    publish(source.level, after, source.verdict);
}

void LevelMeter::publish(FrameLevel before, FrameLevel after, FrameLevelRecord::Verdict verdict) noexcept {
    const uint64_t frame = written_.load(std::memory_order_relaxed);
    Slot& slot = slots_[frame % capacity];
    slot.sequence.store(0, std::memory_order_relaxed);
    // Release on each field (a plain store on x86): a reader that sees any new field also sees
    // the cleared sequence number, so it never takes new fields for the old frame.
    slot.beforeRms.store(before.rms, std::memory_order_release);
    slot.beforePeak.store(before.peak, std::memory_order_release);
    slot.afterRms.store(after.rms, std::memory_order_release);
    slot.afterPeak.store(after.peak, std::memory_order_release);
    slot.verdict.store(static_cast<int32_t>(verdict), std::memory_order_release);
    slot.sequence.store(frame + 1, std::memory_order_release);
    written_.store(frame + 1, std::memory_order_release);
}

uint64_t LevelMeter::readSince(uint64_t cursor, const std::function<void(const FrameLevelRecord&)>& sink) const {
    const uint64_t written = written_.load(std::memory_order_acquire);
    if (cursor > written) cursor = written;  // a cursor from another meter
    // The oldest slot may be rewritten while we read; skip it rather than lose the check.
    const uint64_t oldest = written > capacity - 1 ? written - (capacity - 1) : 0;
    for (uint64_t frame = std::max(cursor, oldest); frame < written; ++frame) {
        const Slot& slot = slots_[frame % capacity];
        if (slot.sequence.load(std::memory_order_acquire) != frame + 1) continue;
        FrameLevelRecord record;
        record.before = {slot.beforeRms.load(std::memory_order_acquire),
                         slot.beforePeak.load(std::memory_order_acquire)};
        record.after = {slot.afterRms.load(std::memory_order_acquire), slot.afterPeak.load(std::memory_order_acquire)};
        record.verdict = static_cast<FrameLevelRecord::Verdict>(slot.verdict.load(std::memory_order_acquire));
        if (slot.sequence.load(std::memory_order_relaxed) != frame + 1) continue;
        sink(record);
    }
    return written;
}

}  // namespace wexlo
