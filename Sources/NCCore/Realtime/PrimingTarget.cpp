#include "NCCore/Realtime/PrimingTarget.h"

#include <algorithm>
#include <cmath>
#include <numeric>

#include "AudioHAL/Precondition.h"
#include "NCCore/Audio/NCAudioFormat.h"

namespace wexlo {

namespace {

int64_t checkedInitial(int64_t initial, int64_t ceiling) {
    WEXLO_PRECONDITION(initial >= 0 && initial <= ceiling, "PrimingTarget needs 0 <= initial <= ceiling");
    WEXLO_PRECONDITION(ceiling <= INT64_MAX / NCAudioFormat::frameSize - 10, "PrimingTarget ceiling too large");
    return initial;
}

// The fewest frames that never run dry with device blocks of this size. The render loop takes whole
// frames and may hold up to a block's worth of a frame it has started, so what it primed with must
// also cover the part of a frame that blocks and frames leave over: one frame suffices for blocks
// that divide 480 samples (480, 240, 160...), but blocks of 256 can find the ring 448 samples short
// of the frame they need.
int64_t blockFrames(std::optional<uint32_t> bufferFrames, double sampleRate) {
    if (!(std::isfinite(sampleRate) && sampleRate > 0.0)) sampleRate = NCAudioFormat::sampleRate;
    const double frames = bufferFrames ? static_cast<double>(*bufferFrames) : std::round(sampleRate / 100.0);
    const double block = frames * NCAudioFormat::sampleRate / sampleRate;  // in 48 kHz samples
    if (!(block >= 1.0 && block < 1e9)) return block >= 1e9 ? static_cast<int64_t>(1e9) : 1;
    const double frameSize = static_cast<double>(NCAudioFormat::frameSize);
    // A block that is not a whole number of 48 kHz samples comes through a converter in varying
    // pieces: assume the worst remainder. The tolerance keeps 441 frames at 44.1 kHz exactly 480.
    const double whole = std::round(block);
    const double common = std::abs(block - whole) < 1e-6
                              ? static_cast<double>(std::gcd(static_cast<int64_t>(whole), NCAudioFormat::frameSize))
                              : 1.0;
    return static_cast<int64_t>(std::ceil((frameSize + block - common) / frameSize - 1e-9));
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
