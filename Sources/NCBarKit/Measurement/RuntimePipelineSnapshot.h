#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "NCCore/Realtime/PipelineStats.h"

namespace wexlo {

// One route as the runtime measurement reports it: what is wanted, what runs, and its counters.
struct RuntimePipelineSnapshot {
    struct Desired {
        std::string engine;  // raw engine name
        bool suppressionEnabled = true;
        std::optional<std::string> selectedDeviceUID;
        std::string selectionPolicy;  // raw policy value
        friend bool operator==(const Desired&, const Desired&) = default;
    };
    // The running pipeline's own values.
    struct Actual {
        std::string engine;  // raw name of the engine applied
        std::string engineName;
        std::string inputDeviceUID;
        std::string outputDeviceUID;
        bool isBypassed = false;
        bool usesProcessingThread = false;
        std::optional<uint64_t> processingThreadID;
        int64_t engineLatencySamples = 0;
        double inputConfiguredSampleRate = 0.0;
        double outputConfiguredSampleRate = 0.0;
        std::optional<uint32_t> inputDeviceBufferFrames;
        std::optional<uint32_t> outputDeviceBufferFrames;
        double converterLatencyMilliseconds = 0.0;
        int64_t primingSamples = 0;  // the render loop's current priming target, 48 kHz samples
        friend bool operator==(const Actual&, const Actual&) = default;
    };
    struct Stats {
#define WEXLO_MEASURED_COUNTER(name, measuredName, initial) int64_t measuredName = 0;
        WEXLO_PIPELINE_COUNTERS(WEXLO_MEASURED_COUNTER)
#undef WEXLO_MEASURED_COUNTER
        friend bool operator==(const Stats&, const Stats&) = default;
    };

    uint64_t stateRevision = 0;
    int64_t pipelineGeneration = 0;
    bool isRunning = false;
    bool isRecovering = false;
    bool maintenanceStopped = false;
    Desired desired;
    std::optional<Actual> actual;  // while a pipeline runs with an applied engine
    std::optional<Stats> stats;    // together with `actual`

    friend bool operator==(const RuntimePipelineSnapshot&, const RuntimePipelineSnapshot&) = default;
};

}  // namespace wexlo
