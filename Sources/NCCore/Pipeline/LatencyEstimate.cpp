#include "NCCore/Pipeline/LatencyEstimate.h"

#include <cmath>

#include "NCCore/Audio/NCAudioFormat.h"
#include "NCCore/Units/AUHALSupport.h"

namespace wexlo {

namespace {
double deviceMilliseconds(std::optional<uint32_t> frames, double rate) {
    if (!AUHALSupport::isValidSampleRate(rate)) {
        rate = NCAudioFormat::sampleRate;
    }
    const double bufferFrames = frames ? static_cast<double>(*frames) : std::round(rate / 100.0);
    return bufferFrames / rate * 1000.0;
}
}  // namespace

LatencyEstimate::LatencyEstimate(int64_t engineLatencySamples, int64_t primingSamples,
                                 std::optional<uint32_t> inputDeviceBufferFrames,
                                 std::optional<uint32_t> outputDeviceBufferFrames, bool usesProcessingThread,
                                 double inputSampleRate, double outputSampleRate, double converterMs)
    : engineMs(static_cast<double>(engineLatencySamples) / 48.0),
      primingMs(static_cast<double>(primingSamples) / 48.0),
      deviceMs(deviceMilliseconds(inputDeviceBufferFrames, inputSampleRate) +
               deviceMilliseconds(outputDeviceBufferFrames, outputSampleRate)),
      converterMs(converterMs >= 0.0 ? converterMs : 0.0),
      processingThreadMs(usesProcessingThread ? processingThreadWakeMs : 0.0),
      usesProcessingThread(usesProcessingThread) {}

}  // namespace wexlo
