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

SendPipelineConfig engineSettings(const RecvPipelineConfig& config) {
    SendPipelineConfig send;
    send.input = std::string(VirtualAppIO::preferredUID);
    send.output = config.output;
    send.engine = config.engine;
    send.dfn3ModelPath = config.dfn3ModelPath;
    send.primingFrames = config.primingFrames;
    send.ringCapacity = config.ringCapacity;
    send.processingWorkgroupDeadline = config.processingWorkgroupDeadline;
    return send;
}
}  // namespace

RecvPipeline::RecvPipeline(const RecvPipelineConfig& config) : RecvPipeline(resolveRecvDevices(config), config) {}

RecvPipeline::RecvPipeline(std::pair<AudioDeviceInfo, AudioDeviceInfo> devices, const RecvPipelineConfig& config)
    : DevicePipeline(devices.first, devices.second, engineSettings(config)) {}

}  // namespace wexlo
