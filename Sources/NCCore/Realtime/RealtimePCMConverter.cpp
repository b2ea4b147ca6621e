#include "NCCore/Realtime/RealtimePCMConverter.h"

#include <speex/speex_resampler.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <vector>

#include "NCCore/Realtime/FixedSampleFIFO.h"

namespace wexlo {
namespace {

bool isValidRate(double rate) { return std::isfinite(rate) && rate > 0.0; }

struct Ratio {
    uint32_t numerator;
    uint32_t denominator;
};

// The resampler takes its ratio as a fraction of 32-bit integers, and its phase arithmetic
// multiplies the denominator by up to 32 in 32 bits; keeping both terms below 2^26 avoids that
// overflow. Whole-number rates (all real devices) are exact; others get the closest fraction.
constexpr uint64_t kRatioTermLimit = uint64_t{1} << 26;

Ratio rateRatio(double source, double destination) {
    const bool wholeRates = source == std::floor(source) && destination == std::floor(destination) &&
                            source < 0x1.0p53 && destination < 0x1.0p53;
    if (wholeRates) {
        const uint64_t a = static_cast<uint64_t>(source);
        const uint64_t b = static_cast<uint64_t>(destination);
        const uint64_t divisor = std::gcd(a, b);
        if (a / divisor < kRatioTermLimit && b / divisor < kRatioTermLimit) {
            return {static_cast<uint32_t>(a / divisor), static_cast<uint32_t>(b / divisor)};
        }
    }
    // Continued-fraction convergents of source / destination within the term limit.
    const double target = source / destination;
    uint64_t p0 = 0, q0 = 1, p1 = 1, q1 = 0;
    double x = target;
    for (int i = 0; i < 64; ++i) {
        const double whole = std::floor(x);
        if (whole >= static_cast<double>(kRatioTermLimit)) {
            break;
        }
        const uint64_t a = static_cast<uint64_t>(whole);
        const uint64_t p2 = a * p1 + p0;
        const uint64_t q2 = a * q1 + q0;
        if (p2 >= kRatioTermLimit || q2 >= kRatioTermLimit) {
            break;
        }
        p0 = p1, q0 = q1, p1 = p2, q1 = q2;
        const double rest = x - whole;
        if (rest < 1e-12) {
            break;
        }
        x = 1.0 / rest;
    }
    if (p1 == 0 || q1 == 0) {
        // Ratio beyond what the resampler can express; let it refuse the arguments.
        return {0, 0};
    }
    return {static_cast<uint32_t>(p1), static_cast<uint32_t>(q1)};
}

uint32_t nominalRate(double rate) { return static_cast<uint32_t>(std::clamp(std::round(rate), 1.0, 4294967295.0)); }

}  // namespace

void RealtimePCMConverter::ResamplerDeleter::operator()(SpeexResamplerState_* state) const noexcept {
    speex_resampler_destroy(state);
}

RealtimePCMConverter::RealtimePCMConverter(double sourceSampleRate, double destinationSampleRate,
                                           int64_t maximumInputFrames)
    : sourceSampleRate_(sourceSampleRate),
      destinationSampleRate_(destinationSampleRate),
      maximumInputFrames_(maximumInputFrames),
      maximumOutputFrames_(0) {
    if (!isValidRate(sourceSampleRate)) {
        throw RealtimePCMConverterError::invalidSampleRate(sourceSampleRate);
    }
    if (!isValidRate(destinationSampleRate)) {
        throw RealtimePCMConverterError::invalidSampleRate(destinationSampleRate);
    }
    if (maximumInputFrames < 1) {
        throw RealtimePCMConverterError::invalidMaximumInputFrames(maximumInputFrames);
    }
    const double outputFrames =
        std::ceil(destinationSampleRate * static_cast<double>(maximumInputFrames) / sourceSampleRate) +
        static_cast<double>(guardFrames);
    if (!std::isfinite(outputFrames) || outputFrames > static_cast<double>(maximumScratchFrames) ||
        maximumInputFrames > maximumScratchFrames) {
        throw RealtimePCMConverterError::scratchCapacityExceeded();
    }
    maximumOutputFrames_ = static_cast<int64_t>(outputFrames);

    const Ratio ratio = rateRatio(sourceSampleRate, destinationSampleRate);
    int error = RESAMPLER_ERR_SUCCESS;
    converter_.reset(speex_resampler_init_frac(1, ratio.numerator, ratio.denominator, nominalRate(sourceSampleRate),
                                               nominalRate(destinationSampleRate), resamplerQuality, &error));
    if (error != RESAMPLER_ERR_SUCCESS || !converter_) {
        throw RealtimePCMConverterError::osStatus("creating realtime PCM converter",
                                                  error != RESAMPLER_ERR_SUCCESS ? error : RESAMPLER_ERR_ALLOC_FAILED);
    }
    spx_uint32_t numerator = 1;
    spx_uint32_t denominator = 1;
    speex_resampler_get_ratio(converter_.get(), &numerator, &denominator);
    ratioNumerator_ = numerator;
    ratioDenominator_ = denominator;

    // The whole filter delay shows up at the start of the stream (the filter history starts as
    // zeros and nothing is flushed at the end), so it is all leading.
    primeInfo_.leadingFrames = static_cast<uint32_t>(speex_resampler_get_input_latency(converter_.get()));
    primeInfo_.trailingFrames = 0;

    inputScratch_ = std::make_unique<float[]>(static_cast<size_t>(maximumInputFrames));  // zeroed

    std::vector<float> dryRunOutput(static_cast<size_t>(maximumOutputFrames_), 0.0f);
    activeInputProc_ = realtimePCMZeroInputProc;
    activeInputContext_ = this;
    int64_t produced = 0;
    const int32_t fillStatus = fill(dryRunOutput.data(), maximumOutputFrames_, produced);
    activeInputProc_ = nullptr;
    activeInputContext_ = nullptr;
    dryRunOutput = {};
    const int32_t resetStatus = reset();
    if (fillStatus == operationNotSupportedStatus) {
        throw RealtimePCMConverterError::realtimeConversionUnsupported();
    }
    if (fillStatus != 0) {
        throw RealtimePCMConverterError::osStatus("dry-running realtime PCM conversion", fillStatus);
    }
    if (resetStatus != 0) {
        throw RealtimePCMConverterError::osStatus("resetting PCM converter after dry run", resetStatus);
    }
}

RealtimePCMConverter::~RealtimePCMConverter() = default;

RealtimePCMConversionResult RealtimePCMConverter::convert(FixedSampleFIFO& inputFIFO, float* output,
                                                          int64_t outputFrameCapacity) noexcept {
    return convert(realtimePCMFixedFIFOInputProc, &inputFIFO, output, outputFrameCapacity);
}

RealtimePCMConversionResult RealtimePCMConverter::convert(RealtimePCMInputProc inputProc, void* inputContext,
                                                          float* output, int64_t outputFrameCapacity) noexcept {
    if (outputFrameCapacity < 1 || outputFrameCapacity > maximumOutputFrames_) {
        return {parameterErrorStatus, 0, 0, 0};
    }
    activeInputProc_ = inputProc;
    activeInputContext_ = inputContext;
    suppliedInputFrames_ = 0;
    inputCallbackCount_ = 0;
    int64_t produced = 0;
    const int32_t status = fill(output, outputFrameCapacity, produced);
    activeInputProc_ = nullptr;
    activeInputContext_ = nullptr;
    return {status, produced, suppliedInputFrames_, inputCallbackCount_};
}

int32_t RealtimePCMConverter::reset() noexcept {
    pendingInputOffset_ = 0;
    pendingInputFrames_ = 0;
    return static_cast<int32_t>(speex_resampler_reset_mem(converter_.get()));
}

// Pull loop: convert what is pending, and ask for more input only when nothing is pending.
// Ends when the output is full, when an input request fails (partial output, that status), or
// when an input procedure delivers nothing.
int32_t RealtimePCMConverter::fill(float* output, int64_t outputFrameCapacity, int64_t& producedFrames) noexcept {
    producedFrames = 0;
    while (producedFrames < outputFrameCapacity) {
        const int64_t remaining = outputFrameCapacity - producedFrames;
        if (pendingInputFrames_ == 0) {
            const uint64_t needed =
                (static_cast<uint64_t>(remaining) * ratioNumerator_ + ratioDenominator_ - 1) / ratioDenominator_;
            const int32_t status =
                realtimePCMConverterInputCallback(this, static_cast<int64_t>(std::max<uint64_t>(needed, 1)));
            if (status != 0) {
                return status;
            }
            if (pendingInputFrames_ == 0) {
                return 0;
            }
        }
        spx_uint32_t inputLength = static_cast<spx_uint32_t>(pendingInputFrames_);
        spx_uint32_t outputLength = static_cast<spx_uint32_t>(remaining);
        const int error = speex_resampler_process_float(converter_.get(), 0, inputScratch_.get() + pendingInputOffset_,
                                                        &inputLength, output + producedFrames, &outputLength);
        if (error != RESAMPLER_ERR_SUCCESS) {
            return static_cast<int32_t>(error);
        }
        pendingInputOffset_ += inputLength;
        pendingInputFrames_ -= inputLength;
        producedFrames += outputLength;
        if (inputLength == 0 && outputLength == 0) {
            return 0;  // no progress possible; never loop on the audio thread
        }
    }
    return 0;
}

int32_t RealtimePCMConverter::realtimePCMConverterInputCallback(void* userData, int64_t requestedFrames) noexcept {
    if (userData == nullptr) {
        return parameterErrorStatus;
    }
    return static_cast<RealtimePCMConverter*>(userData)->provideInput(requestedFrames);
}

int32_t RealtimePCMConverter::provideInput(int64_t requestedFrames) noexcept {
    pendingInputOffset_ = 0;
    pendingInputFrames_ = 0;
    if (activeInputProc_ == nullptr || activeInputContext_ == nullptr) {
        return parameterErrorStatus;
    }
    inputCallbackCount_ += 1;
    const int64_t allowed = std::min(requestedFrames, maximumInputFrames_);
    int64_t delivered = allowed;
    const int32_t status = activeInputProc_(activeInputContext_, inputScratch_.get(), delivered);
    if (status != 0) {
        return status;
    }
    if (delivered > allowed || delivered < 0) {
        return parameterErrorStatus;
    }
    suppliedInputFrames_ += delivered;
    pendingInputFrames_ = delivered;
    return 0;
}

int32_t realtimePCMZeroInputProc(void*, float*, int64_t&) noexcept { return 0; }

int32_t realtimePCMFixedFIFOInputProc(void* context, float* destination, int64_t& frameCount) noexcept {
    auto* fifo = static_cast<FixedSampleFIFO*>(context);
    frameCount = fifo->read(destination, frameCount);
    return frameCount == 0 ? RealtimePCMConverter::inputTemporarilyUnavailableStatus : 0;
}

}  // namespace wexlo
