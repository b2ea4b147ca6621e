#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "NCCore/Devices/AudioDeviceInfo.h"
#include "NCCore/Pipeline/LatencyEstimate.h"

namespace wexlo {

// What a built pipeline is, read in one go: its devices, engine, thread and the block sizes and
// rates its units settled on. The priming target and the thread's ID change while it runs, so a
// value is as of the moment it was read.
struct PipelineFacts {
    AudioDeviceInfo inputDevice;
    AudioDeviceInfo outputDevice;
    std::string engineName;
    int64_t engineLatencySamples = 0;
    bool usesProcessingThread = false;
    std::optional<uint64_t> processingThreadID;
    std::optional<uint32_t> inputDeviceBufferFrames;
    double inputConfiguredSampleRate = 0.0;
    std::optional<uint32_t> outputDeviceBufferFrames;
    double outputConfiguredSampleRate = 0.0;
    double converterLatencyMilliseconds = 0.0;
    // The render loop's priming target in 48 kHz samples; underruns raise it, nothing lowers it.
    int64_t primingSamples = 0;

    LatencyEstimate latencyEstimate() const {
        return LatencyEstimate(engineLatencySamples, primingSamples, inputDeviceBufferFrames, outputDeviceBufferFrames,
                               usesProcessingThread, inputConfiguredSampleRate, outputConfiguredSampleRate,
                               converterLatencyMilliseconds);
    }
};

}  // namespace wexlo
