#include "NCCore/Realtime/PrimingTarget.h"

#include <algorithm>
#include <cmath>

#include "NCCore/Realtime/NCAudioFormat.h"
#include "NCCore/Support/Precondition.h"

namespace wexlo {

namespace {

int64_t checkedInitial(int64_t initial, int64_t ceiling) {
    WEXLO_PRECONDITION(initial >= 0 && initial <= ceiling, "PrimingTarget needs 0 <= initial <= ceiling");
    WEXLO_PRECONDITION(ceiling <= INT64_MAX / NCAudioFormat::frameSize - 10, "PrimingTarget ceiling too large");
    return initial;
}

// One device block in pipeline frames (48 kHz, 480 samples), rounded up.
int64_t blockFrames(std::optional<uint32_t> bufferFrames, double sampleRate) {
    if (!(std::isfinite(sampleRate) && sampleRate > 0.0)) sampleRate = NCAudioFormat::sampleRate;
    const double frames = bufferFrames ? static_cast<double>(*bufferFrames) : std::round(sampleRate / 100.0);
    const double samples48k = frames * NCAudioFormat::sampleRate / sampleRate;
    // The tolerance keeps 441 frames at 44.1 kHz (exactly one frame) from rounding up.
    const double needed = std::ceil(samples48k / static_cast<double>(NCAudioFormat::frameSize) - 1e-9);
    return needed >= 1e9 ? static_cast<int64_t>(1e9) : static_cast<int64_t>(needed);
}

}  // namespace

PrimingTarget::PrimingTarget(int64_t frames) : PrimingTarget(frames, frames) {}

PrimingTarget::PrimingTarget(int64_t initial, int64_t ceiling)
    : frames_(checkedInitial(initial, ceiling)), ceiling_(ceiling) {}

void PrimingTarget::startAt(int64_t frames) {
    frames_.store(checkedInitial(frames, ceiling_), std::memory_order_relaxed);
}

int64_t PrimingTarget::raiseAfterUnderrun() {
    const int64_t current = frames_.load(std::memory_order_relaxed);
    if (current >= ceiling_) return current;
    frames_.store(current + 1, std::memory_order_relaxed);
    return current + 1;
}

int64_t PrimingTarget::initialFrames(std::optional<uint32_t> inputBufferFrames, double inputSampleRate,
                                     std::optional<uint32_t> outputBufferFrames, double outputSampleRate,
                                     int64_t ceiling) {
    WEXLO_PRECONDITION(ceiling >= 1, "PrimingTarget ceiling must be at least one frame");
    const int64_t covering =
        std::max(blockFrames(inputBufferFrames, inputSampleRate), blockFrames(outputBufferFrames, outputSampleRate));
    return std::clamp<int64_t>(covering, 1, ceiling);
}

}  // namespace wexlo
