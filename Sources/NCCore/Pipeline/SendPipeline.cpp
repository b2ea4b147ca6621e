#include "NCCore/Pipeline/SendPipeline.h"

#include <utility>
#include <vector>

#include "AudioHAL/Precondition.h"
#include "NCCore/Devices/DeviceError.h"
#include "NCCore/Devices/DeviceFinder.h"
#include "NCCore/Devices/VirtualAppIO.h"
#include "NCCore/Devices/WexloVirtualDevices.h"
#include "NCCore/Pipeline/PipelineError.h"

namespace wexlo {

namespace {
std::pair<AudioDeviceInfo, AudioDeviceInfo> resolveSendDevices(const SendPipelineConfig& config) {
    const std::vector<AudioDeviceInfo> devices = DeviceFinder::allDevices();
    AudioDeviceInfo input = DeviceFinder::resolve(config.input, devices);
    if (WexloVirtualDevices::contains(input.uid)) {
        throw PipelineError::virtualDeviceAsInput(input.name);
    }
    const std::string appIOUID(VirtualAppIO::preferredUID);
    if (!config.output || *config.output == appIOUID || *config.output == VirtualAppIO::preferredName) {
        try {
            return {std::move(input), DeviceFinder::resolveByUID(appIOUID)};
        } catch (const DeviceError& error) {
            if (error.errorCase() == DeviceError::Case::notFound) {
                throw PipelineError::virtualDeviceMissing(appIOUID);
            }
            throw;
        }
    }
    AudioDeviceInfo output = DeviceFinder::resolve(*config.output, devices);
    if (WexloVirtualDevices::contains(output.uid)) {
        throw PipelineError::virtualDeviceAsOutput(output.name);
    }
    return {std::move(input), std::move(output)};
}

}  // namespace

SendPipeline::SendPipeline(const SendPipelineConfig& config) : SendPipeline(resolveSendDevices(config), config) {}

SendPipeline::SendPipeline(std::pair<AudioDeviceInfo, AudioDeviceInfo> devices, const SendPipelineConfig& config)
    : DevicePipeline(devices.first, devices.second, config) {}

}  // namespace wexlo
