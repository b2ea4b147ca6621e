#pragma once

#include <cstdint>
#include <memory>

#include "NCCore/Realtime/RealtimePCMConverterError.h"

struct SpeexResamplerState_;

namespace wexlo {

class FixedSampleFIFO;

// Delivers up to frameCount input samples into destination and sets frameCount to what it
// delivered. Returns 0, or a non-zero status that ends the current conversion early.
// Runs on the audio thread: it must not allocate, lock or block.
using RealtimePCMInputProc = int32_t (*)(void* context, float* destination, int64_t& frameCount);

struct RealtimePCMConversionResult {
    int32_t status = 0;
    int64_t outputFrames = 0;
    int64_t inputFrames = 0;
    int64_t inputCallbackCount = 0;

    bool succeeded() const noexcept { return status == 0; }
    bool inputTemporarilyUnavailable() const noexcept;
};

// Leading and trailing input frames the resampler adds, for latency reporting.
struct RealtimePCMPrimeInfo {
    uint32_t leadingFrames = 0;
    uint32_t trailingFrames = 0;
};

// Mono float sample-rate converter that can run inside a device callback. Input is pulled
// through an input procedure into storage fixed at construction; construction proves the path
// with a dry run so the first callback never meets a surprise.
//
// Construction, reset() and destruction: control side, while the owning unit is stopped.
// convert(): one audio thread at a time; it never allocates, locks, blocks or throws.
// Statuses: 0; parameterErrorStatus; whatever an input procedure returned; or the resampler's
// own small positive error codes (RESAMPLER_ERR_*), which also fill osStatus errors.
class RealtimePCMConverter {
public:
    static constexpr int64_t guardFrames = 64;
    static constexpr int64_t maximumScratchFrames = 1048576;
    // 'wtuf': returned by an input procedure that has nothing right now. Never a platform status.
    static constexpr int32_t inputTemporarilyUnavailableStatus = 0x77747566;
    static constexpr int32_t parameterErrorStatus = -50;
    static constexpr int32_t operationNotSupportedStatus = 0x6f703f3f;  // 'op??'
    // Windowed-sinc quality of the resampler (0...10); chosen by Benchmarks/Converter.
    static constexpr int resamplerQuality = 5;

    static bool isRequired(double sourceSampleRate, double destinationSampleRate) noexcept {
        return sourceSampleRate != destinationSampleRate;
    }

    // Throws RealtimePCMConverterError.
    RealtimePCMConverter(double sourceSampleRate, double destinationSampleRate, int64_t maximumInputFrames);
    ~RealtimePCMConverter();
    RealtimePCMConverter(const RealtimePCMConverter&) = delete;
    RealtimePCMConverter& operator=(const RealtimePCMConverter&) = delete;

    RealtimePCMConversionResult convert(FixedSampleFIFO& inputFIFO, float* output,
                                        int64_t outputFrameCapacity) noexcept;
    RealtimePCMConversionResult convert(RealtimePCMInputProc inputProc, void* inputContext, float* output,
                                        int64_t outputFrameCapacity) noexcept;

    // Forgets filter history and any input delivered but not yet converted.
    int32_t reset() noexcept;

    double sourceSampleRate() const noexcept { return sourceSampleRate_; }
    double destinationSampleRate() const noexcept { return destinationSampleRate_; }
    int64_t maximumInputFrames() const noexcept { return maximumInputFrames_; }
    int64_t maximumOutputFrames() const noexcept { return maximumOutputFrames_; }
    RealtimePCMPrimeInfo primeInfo() const noexcept { return primeInfo_; }
    // Delay the converter adds, in milliseconds of source audio.
    double primeLatencyMilliseconds() const noexcept {
        return (static_cast<double>(primeInfo_.leadingFrames) + static_cast<double>(primeInfo_.trailingFrames)) /
               sourceSampleRate_ * 1000.0;
    }

private:
    struct ResamplerDeleter {
        void operator()(SpeexResamplerState_* state) const noexcept;
    };

    int32_t fill(float* output, int64_t outputFrameCapacity, int64_t& producedFrames) noexcept;
    int32_t provideInput(int64_t requestedFrames) noexcept;
    static int32_t realtimePCMConverterInputCallback(void* userData, int64_t requestedFrames) noexcept;

    double sourceSampleRate_;
    double destinationSampleRate_;
    int64_t maximumInputFrames_;
    int64_t maximumOutputFrames_;
    RealtimePCMPrimeInfo primeInfo_;
    std::unique_ptr<SpeexResamplerState_, ResamplerDeleter> converter_;
    std::unique_ptr<float[]> inputScratch_;
    RealtimePCMInputProc activeInputProc_ = nullptr;
    void* activeInputContext_ = nullptr;
    int64_t suppliedInputFrames_ = 0;
    int64_t inputCallbackCount_ = 0;
    // Delivered input the resampler has not taken yet; kept for the next conversion.
    int64_t pendingInputOffset_ = 0;
    int64_t pendingInputFrames_ = 0;
    // Input frames per output frame, reduced; sizes each input request.
    uint64_t ratioNumerator_ = 1;
    uint64_t ratioDenominator_ = 1;
};

// Input procedures; all run on the audio thread.
// Leaves the count as asked: the converter consumes its own (zeroed) scratch unchanged.
int32_t realtimePCMZeroInputProc(void* context, float* destination, int64_t& frameCount) noexcept;
// context is a FixedSampleFIFO; reports inputTemporarilyUnavailableStatus when it is empty.
int32_t realtimePCMFixedFIFOInputProc(void* context, float* destination, int64_t& frameCount) noexcept;

inline bool RealtimePCMConversionResult::inputTemporarilyUnavailable() const noexcept {
    return status == RealtimePCMConverter::inputTemporarilyUnavailableStatus;
}

}  // namespace wexlo
