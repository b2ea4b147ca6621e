#include "NCCore/Pipeline/PipelineError.h"

namespace wexlo {

PipelineError::PipelineError(Case errorCase, std::string payload, const std::string& description)
    : std::runtime_error(description), case_(errorCase), payload_(std::move(payload)) {}

PipelineError PipelineError::noInputChannels(std::string device) {
    const std::string text = "Device \"" + device + "\" has no input channels; pick a capture device with --input.";
    return {Case::noInputChannels, std::move(device), text};
}

PipelineError PipelineError::noOutputChannels(std::string device) {
    const std::string text = "Device \"" + device + "\" has no output channels; pick a playback device with --output.";
    return {Case::noOutputChannels, std::move(device), text};
}

PipelineError PipelineError::inputEqualsOutput(std::string device) {
    const std::string text = "Input and output resolve to the same device (\"" + device + "\"); that would self-loop.";
    return {Case::inputEqualsOutput, std::move(device), text};
}

PipelineError PipelineError::virtualDeviceMissing(std::string uid) {
    const std::string text = "Virtual device (UID " + uid +
                             ") was not found. The Wexlo driver is not installed or is outdated and does not include "
                             "\"Wexlo App IO\". Reinstall the driver with scripts/install_driver.sh (or \"Reinstall "
                             "Driver\" in the menu).";
    return {Case::virtualDeviceMissing, std::move(uid), text};
}

PipelineError PipelineError::virtualDeviceAsInput(std::string device) {
    const std::string text = "Input \"" + device +
                             "\" is a Wexlo virtual device; capturing it would loop through the driver. Use a "
                             "physical microphone for send (use `recv` for the receive side).";
    return {Case::virtualDeviceAsInput, std::move(device), text};
}

PipelineError PipelineError::virtualDeviceAsOutput(std::string device) {
    const std::string text = "Output \"" + device +
                             "\" is a public Wexlo virtual device; writing to it feeds the receive path. Omit "
                             "--output to use the hidden \"Wexlo App IO\" (routed to Wexlo Mic), or pick a real "
                             "playback device.";
    return {Case::virtualDeviceAsOutput, std::move(device), text};
}

}  // namespace wexlo
