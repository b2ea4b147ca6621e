#include "NCCore/Pipeline/RecvPipeline.h"

#include <string>
#include <utility>
#include <vector>

#include "NCCore/Devices/DeviceError.h"
#include "NCCore/Devices/DeviceFinder.h"
#include "NCCore/Devices/VirtualAppIO.h"
#include "NCCore/Devices/WexloVirtualDevices.h"
#include "NCCore/Pipeline/RecvPipelineError.h"

namespace wexlo {

namespace {
std::pair<AudioDeviceInfo, AudioDeviceInfo> resolveRecvDevices(const RecvPipelineConfig& config) {
    const std::vector<AudioDeviceInfo> devices = DeviceFinder::allDevices();
    const std::string appIOUID(VirtualAppIO::preferredUID);
    AudioDeviceInfo appIO;
    try {
        appIO = DeviceFinder::resolveByUID(appIOUID);
    } catch (const DeviceError& error) {
        if (error.errorCase() == DeviceError::Case::notFound) {
            throw RecvPipelineError::appIONotFound();
        }
        throw;
    }
    AudioDeviceInfo output = DeviceFinder::resolve(config.output, devices);
    if (WexloVirtualDevices::contains(output.uid)) {
        throw RecvPipelineError::outputIsVirtualDevice(output.name);
    }
    return {std::move(appIO), std::move(output)};
}
}  // namespace

RecvPipeline::RecvPipeline(const RecvPipelineConfig& config) : RecvPipeline(resolveRecvDevices(config), config) {}

RecvPipeline::RecvPipeline(std::pair<AudioDeviceInfo, AudioDeviceInfo> devices, const RecvPipelineConfig& config)
    : DevicePipeline(devices.first, devices.second, config) {}

}  // namespace wexlo
