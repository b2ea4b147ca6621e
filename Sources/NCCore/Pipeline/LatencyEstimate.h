#pragma once

#include <cstdint>
#include <optional>

namespace wexlo {

// The delay a pipeline adds, by component, in milliseconds.
struct LatencyEstimate {
    // How long after the capture side's wake-up a processing thread starts on a frame: the
    // median pipeline_bench measures (ProcessingWake) on the 2-core build machine.
    static constexpr double processingThreadWakeMs = 0.017;

    double engineMs = 0.0;
    double primingMs = 0.0;
    double deviceMs = 0.0;
    double converterMs = 0.0;
    double processingThreadMs = 0.0;
    bool usesProcessingThread = false;

    // Invalid rates count as 48 kHz, absent buffer sizes as 10 ms at the rate, a negative or
    // NaN converter latency as 0.
    // `primingSamples` is the render loop's target in 48 kHz samples.
    LatencyEstimate(int64_t engineLatencySamples, int64_t primingSamples,
                    std::optional<uint32_t> inputDeviceBufferFrames, std::optional<uint32_t> outputDeviceBufferFrames,
                    bool usesProcessingThread, double inputSampleRate, double outputSampleRate, double converterMs);

    double totalMs() const { return engineMs + primingMs + deviceMs + converterMs + processingThreadMs; }
};

}  // namespace wexlo
