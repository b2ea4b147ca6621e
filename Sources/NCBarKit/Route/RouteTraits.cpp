#include "NCBarKit/Route/RouteTraits.h"

#include "NCCore/Pipeline/PipelineError.h"
#include "NCCore/Pipeline/RecvPipelineError.h"

namespace wexlo {

namespace {

bool sendAppIOMissing(const std::exception& error) {
    const auto* pipelineError = dynamic_cast<const PipelineError*>(&error);
    return pipelineError != nullptr && pipelineError->errorCase() == PipelineError::Case::virtualDeviceMissing;
}

bool recvAppIOMissing(const std::exception& error) {
    const auto* recvError = dynamic_cast<const RecvPipelineError*>(&error);
    return recvError != nullptr && recvError->errorCase() == RecvPipelineError::Case::appIONotFound;
}

}  // namespace

const RouteTraits& RouteTraits::send() {
    static const RouteTraits traits{
        .deviceFilter = &Selection::inputDevices,
        .isVirtualDeviceMissing = &sendAppIOMissing,
        .suppressKey = "send.suppress",
        .uidKey = "send.inputUID",
        .historyKey = "send.inputHistory",
        .policyKey = "send.inputSelectionPolicy",
        .fallbackDeviceName = "Yeti Nano",
        .unreadablePolicyNotice = "The saved input-selection policy could not be read; staying on the fixed device. "
                                  "Pick a device or \"System Default\" to set it again.",
        .noDeviceText = "No input device found. Connect a microphone, then click \"Retry\".",
        .noDeviceReason = "no-input-device",
        .virtualDefaultText = "The system default input is a Wexlo virtual device, so it cannot be followed. "
                              "Choose a physical microphone in System Settings > Sound, or pick a device "
                              "explicitly.",
        .unreadableDefaultText = "Waiting for the system default input to become readable.",
        .publishesLatency = false,
    };
    return traits;
}

const RouteTraits& RouteTraits::recv() {
    static const RouteTraits traits{
        .deviceFilter = &Selection::outputDevices,
        .isVirtualDeviceMissing = &recvAppIOMissing,
        .suppressKey = "recv.suppress",
        .uidKey = "recv.outputUID",
        .historyKey = "recv.outputHistory",
        .policyKey = "recv.outputSelectionPolicy",
        .fallbackDeviceName = "External Headphones",
        .unreadablePolicyNotice = "The saved output-selection policy could not be read; staying on the fixed device. "
                                  "Pick a device or \"System Default\" to set it again.",
        .noDeviceText = "No output device found. Connect headphones or another output device, then click "
                        "\"Retry\".",
        .noDeviceReason = "no-output-device",
        .virtualDefaultText = "The system default output is a Wexlo virtual device, so it cannot be followed. "
                              "Choose a physical output in System Settings > Sound, or pick a device explicitly.",
        .unreadableDefaultText = "Waiting for the system default output to become readable.",
        .publishesLatency = true,
    };
    return traits;
}

}  // namespace wexlo
