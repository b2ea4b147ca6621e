#pragma once

#include <utility>

#include "NCCore/Pipeline/DevicePipeline.h"
#include "NCCore/Pipeline/RecvPipelineConfig.h"

namespace wexlo {

// The receive route: "Wexlo App IO" (what meeting apps play into "Wexlo Speaker") -> engine ->
// physical headphones or speakers. The send route's pipeline in the other direction.
class RecvPipeline final : public DevicePipeline {
public:
    // Throws DeviceError, RecvPipelineError, PipelineError and DevicePipeline's errors.
    explicit RecvPipeline(const RecvPipelineConfig& config);

private:
    RecvPipeline(std::pair<AudioDeviceInfo, AudioDeviceInfo> devices, const RecvPipelineConfig& config);
};

}  // namespace wexlo
