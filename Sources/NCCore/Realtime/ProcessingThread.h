#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "NCCore/Audio/FrameSuppressor.h"
#include "NCCore/Audio/NCAudioFormat.h"
#include "NCCore/Realtime/BypassFlag.h"
#include "NCCore/Realtime/FrameWakeup.h"
#include "NCCore/Realtime/LevelMeter.h"
#include "NCCore/Realtime/PipelineStats.h"
#include "NCCore/Realtime/PrimingTarget.h"
#include "NCCore/Realtime/SPSCRingBuffer.h"

struct wexlo_audio_work_interval;

namespace wexlo {

// Runs a threaded engine between the raw ring (capture side) and the processed ring (playback
// side), frame by frame, discarding the oldest raw frames when too much audio is in flight.
// Between frames it sleeps until the capture side wakes it (`FrameWakeup`); stopAndJoin wakes it
// too, so a stop is seen at once even when no audio arrives.
// Runs once: start, then stopAndJoin before destruction.
class ProcessingThread {
public:
    // Only a backstop, two frames long: every timed wake-up costs this guest about as much CPU
    // as a 1 ms poll did, so a short timeout would bring the polling's cost back.
    static constexpr std::chrono::microseconds kWaitTimeout{20000};

    // `workgroupDeadline` (seconds per frame) schedules each frame against a deadline where
    // the system allows it; absent means plain scheduling. The in-flight limit is that of a
    // fixed `primingFrames` (>= 0); without a `wakeup` shared with the producer the thread
    // looks at the raw ring once per timeout.
    ProcessingThread(std::shared_ptr<FrameSuppressor> suppressor, std::shared_ptr<SPSCRingBuffer> rawRing,
                     std::shared_ptr<SPSCRingBuffer> processedRing, std::shared_ptr<PipelineStats> stats,
                     int64_t primingFrames, std::shared_ptr<BypassFlag> bypass,
                     std::optional<double> workgroupDeadline);
    // The in-flight limit follows the pipeline's current priming target. With `levels`, each
    // frame's levels before and after the engine are recorded there.
    ProcessingThread(std::shared_ptr<FrameSuppressor> suppressor, std::shared_ptr<SPSCRingBuffer> rawRing,
                     std::shared_ptr<SPSCRingBuffer> processedRing, std::shared_ptr<PipelineStats> stats,
                     std::shared_ptr<const PrimingTarget> priming, std::shared_ptr<BypassFlag> bypass,
                     std::optional<double> workgroupDeadline, std::shared_ptr<FrameWakeup> wakeup,
                     std::shared_ptr<LevelMeter> levels = nullptr);
    ProcessingThread(const ProcessingThread&) = delete;
    ProcessingThread& operator=(const ProcessingThread&) = delete;
    ~ProcessingThread();

    void start();
    // Returns once the loop has exited; at once when already joined or never started.
    void stopAndJoin();
    // The running thread's Linux thread ID; absent before the loop starts and after it ends.
    std::optional<uint64_t> kernelThreadID() const;

    // The priming target and 10 frames more, at the current target.
    int64_t maxInFlightSamples() const { return priming_->samples() + 10 * kFrame; }
    const std::shared_ptr<FrameWakeup>& wakeup() const { return wakeup_; }
    // "wexlo-pipe.processing (<engine>)"
    const std::string& threadName() const { return threadName_; }
    // What the kernel shows: Linux keeps 15 characters, so the engine name gets the room.
    static std::string systemThreadName(std::string_view engineName);

private:
    static constexpr int64_t kFrame = NCAudioFormat::frameSize;

    void run();
    void processFrames(wexlo_audio_work_interval* interval);

    const std::shared_ptr<SPSCRingBuffer> rawRing_;
    const std::shared_ptr<SPSCRingBuffer> processedRing_;
    const std::shared_ptr<BypassFlag> bypass_;
    const std::shared_ptr<FrameSuppressor> suppressor_;
    const std::shared_ptr<PipelineStats> stats_;
    const std::shared_ptr<const PrimingTarget> priming_;
    const std::shared_ptr<FrameWakeup> wakeup_;
    const std::shared_ptr<LevelMeter> levels_;
    std::array<float, kFrame> frame_{};
    std::atomic<bool> shouldStop_{false};
    std::atomic<uint64_t> observedKernelThreadID_{0};
    bool startRequested_ = false;
    bool joined_ = false;
    const std::optional<double> workgroupDeadline_;
    const uint64_t deadlineNanoseconds_;
    const std::string threadName_;
    const std::string systemThreadName_;
    std::thread thread_;
};

}  // namespace wexlo
