#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>

#include "NCCore/Audio/SpeechDecision.h"

namespace wexlo {

// RMS and peak of one engine frame, linear full scale.
struct FrameLevel {
    float rms = 0.0f;
    float peak = 0.0f;

    // One pass over `count` samples; 0/0 for an empty buffer. Realtime-safe.
    static FrameLevel measure(const float* samples, int64_t count) noexcept;
};

// What the engine received and what it handed on, for one frame, plus its verdict.
struct FrameLevelRecord {
    enum class Verdict : int32_t { unknown = 0, noise = 1, speech = 2 };

    FrameLevel before;
    FrameLevel after;
    Verdict verdict = Verdict::unknown;
};

// The per-frame levels of a route, for a meter on the main thread.
//
// Thread contract: `record` is called by the one thread that runs the route's engine (the
// render loop or the processing thread) and only stores atomics, lock-free and plain moves on
// x86 (relaxed and release), with no locks, no allocation. `readSince` runs on any other single thread; it
// sees each recorded frame once, or skips it when the reader fell more than `capacity`
// frames behind. A record being overwritten while it is read is detected and dropped, so a
// reader never mixes two frames.
class LevelMeter {
public:
    // 1.28 s of frames: many poll intervals, so a reader that polls at all misses nothing.
    static constexpr uint64_t capacity = 128;

    // Engine delays beyond this are not compensated.
    static constexpr int64_t maxDelayFrames = 15;

    // `decision` is the engine's verdict, read right after each processed frame; frames that
    // skipped the engine (bypass) are recorded with an unknown verdict. The engine's output
    // lags its input by `engineLatencySamples`: each record pairs an output frame with the input
    // frame it came from (to the nearest frame), or a pause would be measured against the tail
    // of the speech before it. Only `record` reads the verdict, so a reader may keep the meter
    // after the engine is gone.
    explicit LevelMeter(SpeechDecision decision = {}, int64_t engineLatencySamples = 0);
    LevelMeter(const LevelMeter&) = delete;
    LevelMeter& operator=(const LevelMeter&) = delete;

    // Frame path. `engineRan` is false for a bypassed frame, which is recorded as it is: without
    // the engine there is no delay.
    void record(FrameLevel before, FrameLevel after, bool engineRan) noexcept;

    // Frames recorded so far.
    uint64_t framesRecorded() const noexcept { return written_.load(std::memory_order_acquire); }

    // Hands every frame recorded after `cursor` (a count from framesRecorded, 0 at first) to
    // `sink`, oldest first, and returns the new cursor.
    uint64_t readSince(uint64_t cursor, const std::function<void(const FrameLevelRecord&)>& sink) const;

private:
    struct Slot {
        // Frame number + 1 once complete; 0 while being written.
        std::atomic<uint64_t> sequence{0};
        std::atomic<float> beforeRms{0.0f};
        std::atomic<float> beforePeak{0.0f};
        std::atomic<float> afterRms{0.0f};
        std::atomic<float> afterPeak{0.0f};
        std::atomic<int32_t> verdict{0};
    };

    struct Input {
        FrameLevel level;
        FrameLevelRecord::Verdict verdict = FrameLevelRecord::Verdict::unknown;
    };

    void publish(FrameLevel before, FrameLevel after, FrameLevelRecord::Verdict verdict) noexcept;

    const SpeechDecision decision_;
    const int64_t delayFrames_;
    const int64_t verdictLag_;  // at most delayFrames_: a verdict must come before its input leaves
    // The last inputs, for the delay; touched by the frame path only.
    std::array<Input, maxDelayFrames + 1> inputs_{};
    uint64_t inputsSeen_ = 0;
    std::array<Slot, capacity> slots_{};
    std::atomic<uint64_t> written_{0};
};

}  // namespace wexlo
