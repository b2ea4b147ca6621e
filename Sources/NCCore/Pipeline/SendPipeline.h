#pragma once

#include <utility>

#include "NCCore/Pipeline/DevicePipeline.h"
#include "NCCore/Pipeline/SendPipelineConfig.h"

namespace wexlo {

// The send route: the physical microphone -> engine -> "Wexlo App IO" (absent another output).
class SendPipeline final : public DevicePipeline {
public:
    // Resolves the devices. Throws DeviceError, PipelineError and DevicePipeline's errors.
    explicit SendPipeline(const SendPipelineConfig& config);

private:
    SendPipeline(std::pair<AudioDeviceInfo, AudioDeviceInfo> devices, const SendPipelineConfig& config);
};

}  // namespace wexlo
