#include "NCCore/Realtime/PrimingTarget.h"

#include <algorithm>
#include <cmath>
#include <numeric>

#include "AudioHAL/Precondition.h"
#include "NCCore/Audio/NCAudioFormat.h"

namespace wexlo {

namespace {

constexpr int64_t kFrame = NCAudioFormat::frameSize;
// Far beyond any device, small enough that sums of a few stay exact.
constexpr int64_t kLargestBlock = 1'000'000'000;

int64_t checkedInitial(int64_t initial, int64_t ceiling) {
    WEXLO_PRECONDITION(initial >= 0 && initial <= ceiling, "PrimingTarget needs 0 <= initial <= ceiling");
    WEXLO_PRECONDITION(ceiling <= INT64_MAX / 2 - 10 * kFrame, "PrimingTarget ceiling too large");
    return initial;
}

// One device's blocks as the ring sees them, in 48 kHz samples. A block that is not a whole number
// of them comes through a converter in pieces of varying size: it counts rounded up, sharing no
// common step with anything. The tolerance keeps 441 frames at 44.1 kHz exactly 480.
struct Block {
    int64_t size;
    bool whole;

    int64_t step(int64_t other) const { return whole ? std::gcd(size, other) : 1; }
};

Block blockOf(std::optional<uint32_t> bufferFrames, double sampleRate) {
    if (!(std::isfinite(sampleRate) && sampleRate > 0.0)) sampleRate = NCAudioFormat::sampleRate;
    const double frames = bufferFrames ? static_cast<double>(*bufferFrames) : std::round(sampleRate / 100.0);
    const double block = frames * NCAudioFormat::sampleRate / sampleRate;
    if (!(block >= 1.0)) return {1, true};
    if (!(block < static_cast<double>(kLargestBlock))) return {kLargestBlock, true};
    const double whole = std::round(block);
    if (std::abs(block - whole) < 1e-6) return {static_cast<int64_t>(whole), true};
    return {static_cast<int64_t>(std::ceil(block)), false};
}

}  // namespace

PrimingTarget::PrimingTarget(int64_t samples) : PrimingTarget(samples, samples) {}

PrimingTarget::PrimingTarget(int64_t initial, int64_t ceiling)
    : samples_(checkedInitial(initial, ceiling)), ceiling_(ceiling) {}

void PrimingTarget::startAt(int64_t samples) {
    ceiling_ = std::max(ceiling_, samples);
    samples_.store(checkedInitial(samples, ceiling_), std::memory_order_relaxed);
}

int64_t PrimingTarget::raiseAfterUnderrun() {
    const int64_t current = samples_.load(std::memory_order_relaxed);
    if (current >= ceiling_) return current;
    const int64_t raised = std::min(current + kFrame, ceiling_);
    samples_.store(raised, std::memory_order_relaxed);
    return raised;
}

// A callback that pulls `out` samples finds them when the capture side has completed the frames
// they lie in. Between the look that primed the loop and any later pull, the capture side can fall
// behind steady progress by up to its own block, less the step the two block lattices share
// (nothing when both devices move in lock step with equal blocks, as on one PipeWire graph). And
// the frames can stop short of a pull's end by the part of a frame that the two lattices can leave
// over: nothing when either block is a whole number of frames, 448 samples for blocks of 256 (their
// step with a frame is 32).
int64_t PrimingTarget::initialSamples(std::optional<uint32_t> inputBufferFrames, double inputSampleRate,
                                      std::optional<uint32_t> outputBufferFrames, double outputSampleRate) {
    const Block in = blockOf(inputBufferFrames, inputSampleRate);
    const Block out = blockOf(outputBufferFrames, outputSampleRate);
    const int64_t shared = in.whole && out.whole ? std::gcd(in.size, out.size) : 1;
    // Uneven pieces may each be a sample off the steady rate.
    const int64_t captureLag = in.size - shared + (in.whole ? 0 : 1) + (out.whole ? 0 : 1);
    const int64_t inStep = in.step(kFrame);
    const int64_t outStep = out.step(kFrame);
    const int64_t frameRemainder = std::max<int64_t>(0, kFrame - inStep - outStep + std::gcd(inStep, outStep));
    return out.size + captureLag + frameRemainder;
}

}  // namespace wexlo
