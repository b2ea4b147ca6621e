#include "NCCore/Realtime/ProcessingThread.h"

#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include "AudioHAL/Precondition.h"
#include "NCCore/Realtime/SampleGuard.h"
#include "NCCore/Support/DenormalMode.h"
#include "WorkInterval/WorkInterval.h"

namespace wexlo {

namespace {

constexpr const char* kIntervalName = "wexlo-pipe.processing";
constexpr size_t kLinuxThreadNameLength = 15;
// Closest Linux match for a user-interactive thread; needs privilege, so best effort.
constexpr int kPreferredNice = -10;

std::shared_ptr<const PrimingTarget> fixedPriming(int64_t primingFrames) {
    WEXLO_PRECONDITION(primingFrames >= 0, "ProcessingThread primingFrames must not be negative");
    WEXLO_PRECONDITION(primingFrames <= INT64_MAX / 4 / NCAudioFormat::frameSize,
                       "ProcessingThread primingFrames too large");
    return std::make_shared<const PrimingTarget>(primingFrames * NCAudioFormat::frameSize);
}

uint64_t checkedDeadlineNanoseconds(const std::optional<double>& deadline) {
    if (!deadline) return 0;
    WEXLO_PRECONDITION(*deadline > 0.0, "ProcessingThread workgroupDeadline must be greater than 0");
    const double nanoseconds = *deadline * 1e9;
    WEXLO_PRECONDITION(nanoseconds < 18446744073709551616.0, "ProcessingThread workgroupDeadline too large");
    return static_cast<uint64_t>(nanoseconds);
}

}  // namespace

ProcessingThread::ProcessingThread(std::shared_ptr<FrameSuppressor> suppressor, std::shared_ptr<SPSCRingBuffer> rawRing,
                                   std::shared_ptr<SPSCRingBuffer> processedRing, std::shared_ptr<PipelineStats> stats,
                                   int64_t primingFrames, std::shared_ptr<BypassFlag> bypass,
                                   std::optional<double> workgroupDeadline)
    : ProcessingThread(std::move(suppressor), std::move(rawRing), std::move(processedRing), std::move(stats),
                       fixedPriming(primingFrames), std::move(bypass), workgroupDeadline, nullptr) {}

ProcessingThread::ProcessingThread(std::shared_ptr<FrameSuppressor> suppressor, std::shared_ptr<SPSCRingBuffer> rawRing,
                                   std::shared_ptr<SPSCRingBuffer> processedRing, std::shared_ptr<PipelineStats> stats,
                                   std::shared_ptr<const PrimingTarget> priming, std::shared_ptr<BypassFlag> bypass,
                                   std::optional<double> workgroupDeadline, std::shared_ptr<FrameWakeup> wakeup,
                                   std::shared_ptr<LevelMeter> levels)
    : rawRing_(std::move(rawRing)),
      processedRing_(std::move(processedRing)),
      bypass_(std::move(bypass)),
      suppressor_(std::move(suppressor)),
      stats_(std::move(stats)),
      priming_(std::move(priming)),
      wakeup_(wakeup ? std::move(wakeup) : std::make_shared<FrameWakeup>()),
      levels_(std::move(levels)),
      workgroupDeadline_(workgroupDeadline),
      deadlineNanoseconds_(checkedDeadlineNanoseconds(workgroupDeadline)),
      threadName_(suppressor_ ? "wexlo-pipe.processing (" + suppressor_->name() + ")" : std::string()),
      systemThreadName_(suppressor_ ? systemThreadName(suppressor_->name()) : std::string()) {
    WEXLO_PRECONDITION(suppressor_ && rawRing_ && processedRing_ && stats_ && bypass_ && priming_,
                       "ProcessingThread needs an engine, both rings, stats and a bypass flag");
}

ProcessingThread::~ProcessingThread() {
    WEXLO_PRECONDITION(!startRequested_ || joined_, "ProcessingThread destroyed while running; call stopAndJoin first");
}

std::string ProcessingThread::systemThreadName(std::string_view engineName) {
    std::string name = "wx-proc " + std::string(engineName);
    name.resize(std::min(name.size(), kLinuxThreadNameLength));
    return name;
}

void ProcessingThread::start() {
    WEXLO_PRECONDITION(!startRequested_ && !joined_, "ProcessingThread runs only once");
    startRequested_ = true;
    try {
        thread_ = std::thread([this] { run(); });
    } catch (...) {
        startRequested_ = false;
        throw;
    }
}

void ProcessingThread::stopAndJoin() {
    shouldStop_.store(true, std::memory_order_relaxed);
    wakeup_->wake();
    if (joined_) return;
    joined_ = true;
    if (startRequested_) thread_.join();
}

std::optional<uint64_t> ProcessingThread::kernelThreadID() const {
    const uint64_t id = observedKernelThreadID_.load(std::memory_order_acquire);
    if (id == 0) return std::nullopt;
    return id;
}

void ProcessingThread::run() {
    const pid_t tid = gettid();
    if (tid > 0) observedKernelThreadID_.store(static_cast<uint64_t>(tid), std::memory_order_release);
    pthread_setname_np(pthread_self(), systemThreadName_.c_str());
    setpriority(PRIO_PROCESS, static_cast<id_t>(tid), kPreferredNice);  // refused without privilege

    flushDenormalsOnThisThread();
    wexlo_audio_work_interval* interval = nullptr;
    if (workgroupDeadline_) interval = wexlo_audio_work_interval_join(kIntervalName);

    processFrames(interval);

    if (interval) wexlo_audio_work_interval_leave(interval);
    observedKernelThreadID_.store(0, std::memory_order_release);
}

void ProcessingThread::processFrames(wexlo_audio_work_interval* interval) {
    SPSCRingBuffer& raw = *rawRing_;
    SPSCRingBuffer& processed = *processedRing_;
    PipelineStats& stats = *stats_;
    FrameWakeup& wakeup = *wakeup_;
    const PrimingTarget& priming = *priming_;

    if (shouldStop_.load(std::memory_order_relaxed)) return;
    int64_t rawAvailable = raw.availableToRead();
    for (;;) {
        // Keep latency bounded: drop the oldest raw frames, never already processed audio.
        const int64_t maxInFlight = priming.samples() + 10 * kFrame;
        if (rawAvailable + processed.availableToRead() > maxInFlight && rawAvailable >= kFrame) {
            raw.read(frame_.data(), kFrame);
            stats.framesDropped.fetch_add(1, std::memory_order_relaxed);
            rawAvailable = raw.availableToRead();
            continue;
        }
        if (rawAvailable < kFrame) {
            // Announce the sleep before the last look at the ring and the stop flag, so a frame
            // or a stop request arriving in between either shows here or wakes us.
            wakeup.prepareWait();
            if (raw.availableToRead() >= kFrame || shouldStop_.load(std::memory_order_relaxed)) {
                wakeup.cancelWait();
            } else {
                wakeup.wait(kWaitTimeout);
            }
            if (shouldStop_.load(std::memory_order_relaxed)) return;
            rawAvailable = raw.availableToRead();
            continue;
        }

        raw.read(frame_.data(), kFrame);
        // One faulty sample from a device must not poison the engine's state for good, nor an
        // engine's fault reach the output device.
        int64_t replaced = SampleGuard::apply(frame_.data(), kFrame);
        const FrameLevel before = levels_ ? FrameLevel::measure(frame_.data(), kFrame) : FrameLevel{};
        const bool engineRuns = !bypass_->isBypassed();
        if (engineRuns) {
            if (interval) {
                wexlo_audio_work_interval_start(interval, deadlineNanoseconds_);
                suppressor_->process(frame_.data(), kFrame);
                wexlo_audio_work_interval_finish(interval);
            } else {
                suppressor_->process(frame_.data(), kFrame);
            }
            replaced += SampleGuard::apply(frame_.data(), kFrame);
        }
        if (levels_) {
            levels_->record(before, engineRuns ? FrameLevel::measure(frame_.data(), kFrame) : before, engineRuns);
        }
        if (replaced != 0) stats.replacedSamples.fetch_add(replaced, std::memory_order_relaxed);
        // We are the processed ring's only producer, so a refused write means it is full.
        if (!processed.write(frame_.data(), kFrame)) stats.overruns.fetch_add(1, std::memory_order_relaxed);

        if (shouldStop_.load(std::memory_order_relaxed)) return;
        rawAvailable = raw.availableToRead();
    }
}

}  // namespace wexlo
