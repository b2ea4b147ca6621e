#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "NCCore/Engines/EngineKind.h"
#include "NCCore/Pipeline/PipelineDefaults.h"

namespace wexlo {

struct RecvPipelineConfig {
    std::string output;  // the physical playback device, by UID or name
    EngineKind engine = EngineKind::rnnoise;
    std::optional<std::string> dfn3ModelPath;
    int64_t primingFrames = PipelineDefaults::primingFrames;  // the ceiling, as in SendPipelineConfig
    int64_t ringCapacity = PipelineDefaults::ringCapacity;
    std::optional<double> processingWorkgroupDeadline;
};

}  // namespace wexlo
