#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "NCCore/Engines/EngineKind.h"

namespace wexlo {

struct SendPipelineConfig {
    std::string input;                   // capture device, by UID or name
    std::optional<std::string> output;   // absent: "Wexlo App IO"
    EngineKind engine = EngineKind::rnnoise;
    std::optional<std::string> dfn3ModelPath;
    int64_t primingFrames = 3;           // 480-sample frames; > 0
    int64_t ringCapacity = 48000;        // samples per ring; > 0
    std::optional<double> processingWorkgroupDeadline;  // seconds per frame
};

}  // namespace wexlo
