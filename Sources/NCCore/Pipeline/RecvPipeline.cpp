#include "NCCore/Pipeline/RecvPipeline.h"

#include "NCCore/Devices/DeviceError.h"
#include "NCCore/Devices/DeviceFinder.h"
#include "NCCore/Devices/VirtualAppIO.h"
#include "NCCore/Devices/WexloVirtualDevices.h"
#include "NCCore/Pipeline/RecvPipelineError.h"

namespace wexlo {

RecvPipeline::RecvPipeline(const RecvPipelineConfig& config) {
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
    const AudioDeviceInfo output = DeviceFinder::resolve(config.output, devices);
    if (WexloVirtualDevices::contains(output.uid)) {
        throw RecvPipelineError::outputIsVirtualDevice(output.name);
    }
    SendPipelineConfig send;
    send.input = appIOUID;
    send.output = config.output;
    send.engine = config.engine;
    send.dfn3ModelPath = config.dfn3ModelPath;
    send.primingFrames = config.primingFrames;
    send.ringCapacity = config.ringCapacity;
    send.processingWorkgroupDeadline = config.processingWorkgroupDeadline;
    pipeline_ = std::make_unique<SendPipeline>(appIO, output, send);
}

}  // namespace wexlo
