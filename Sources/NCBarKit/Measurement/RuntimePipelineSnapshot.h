#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "NCCore/Realtime/PipelineStats.h"

namespace wexlo {

// One route's desired and actual state as an outside test harness sees it.
struct RuntimePipelineSnapshot {
    struct Desired {
        std::string engine;
        bool suppressionEnabled = false;
        std::optional<std::string> selectedDeviceUID;
        std::string selectionPolicy;
    };

    // The running pipeline's properties of the same names.
    struct Actual {
        std::string engine;
        std::string engineName;
        std::string inputDeviceUID;
        std::string outputDeviceUID;
        bool isBypassed = false;
        bool usesProcessingThread = false;
        std::optional<int64_t> processingThreadID;
        int64_t engineLatencySamples = 0;
        double inputConfiguredSampleRate = 0;
        double outputConfiguredSampleRate = 0;
        std::optional<int64_t> inputDeviceBufferFrames;
        std::optional<int64_t> outputDeviceBufferFrames;
        double converterLatencyMilliseconds = 0;
    };

    uint64_t stateRevision = 0;
    uint64_t pipelineGeneration = 0;
    bool isRunning = false;
    bool isRecovering = false;
    bool maintenanceStopped = false;
    Desired desired;
    std::optional<Actual> actual;                  // present while a pipeline runs an applied engine
    std::optional<PipelineStats::Snapshot> stats;  // present together with `actual`
};

}  // namespace wexlo
