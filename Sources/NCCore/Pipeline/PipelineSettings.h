#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "NCCore/Engines/EngineKind.h"
#include "NCCore/Pipeline/PipelineDefaults.h"

namespace wexlo {

// How a pipeline processes, whichever devices it runs between.
struct PipelineSettings {
    EngineKind engine = EngineKind::rnnoise;
    std::optional<std::string> dfn3ModelPath;
    // The most 480-sample frames the render loop primes with (> 0). A pipeline starts with the
    // fewest that cover its devices' blocks and goes one deeper after each underrun.
    int64_t primingFrames = PipelineDefaults::primingFrames;
    int64_t ringCapacity = PipelineDefaults::ringCapacity;  // samples per ring; > 0
    std::optional<double> processingWorkgroupDeadline;      // seconds per frame
};

}  // namespace wexlo
