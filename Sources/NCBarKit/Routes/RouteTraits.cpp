#include "NCBarKit/Routes/RouteTraits.h"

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
        .selection = RouteSelectionConstants::send(),
        .isVirtualDeviceMissing = &sendAppIOMissing,
        .logCategory = LogCategory::send,
        .suppressKey = "send.suppress",
        .noDeviceText = "No input device found. Connect a microphone, then click \"Retry\".",
        .noDeviceReason = "no-input-device",
        .virtualDefaultText =
            "The system default input is a Wexlo virtual device, so it cannot be followed. "
            "Choose a physical microphone in your desktop's sound settings, or pick a "
            "device explicitly.",
        .unreadableDefaultText = "Waiting for the system default input to become readable.",
        .publishesLatency = false,
    };
    return traits;
}

const RouteTraits& RouteTraits::recv() {
    static const RouteTraits traits{
        .selection = RouteSelectionConstants::recv(),
        .isVirtualDeviceMissing = &recvAppIOMissing,
        .logCategory = LogCategory::recv,
        .suppressKey = "recv.suppress",
        .noDeviceText =
            "No output device found. Connect headphones or another output device, then click "
            "\"Retry\".",
        .noDeviceReason = "no-output-device",
        .virtualDefaultText =
            "The system default output is a Wexlo virtual device, so it cannot be followed. "
            "Choose a physical output in your desktop's sound settings, or pick a device "
            "explicitly.",
        .unreadableDefaultText = "Waiting for the system default output to become readable.",
        .publishesLatency = true,
    };
    return traits;
}

}  // namespace wexlo
