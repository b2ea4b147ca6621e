#include "NCCore/Pipeline/RecvPipelineError.h"

namespace wexlo {

RecvPipelineError::RecvPipelineError(Case errorCase, std::string device, const std::string& description)
    : std::runtime_error(description), case_(errorCase), device_(std::move(device)) {}

RecvPipelineError RecvPipelineError::outputIsVirtualDevice(std::string device) {
    const std::string text = "Output \"" + device +
                             "\" is a Wexlo virtual device. To prevent a feedback loop, specify a physical playback "
                             "device (for example, External Headphones) with --output.";
    return {Case::outputIsVirtualDevice, std::move(device), text};
}

RecvPipelineError RecvPipelineError::appIONotFound() {
    return {Case::appIONotFound,
            {},
            "Virtual device \"Wexlo App IO\" was not found. The Wexlo driver is not installed or is outdated and does "
            "not include \"Wexlo App IO\". Reinstall the driver with scripts/install_driver.sh (or \"Reinstall "
            "Driver\" in the menu), then set the meeting app's output (speaker) to \"Wexlo Speaker\"."};
}

}  // namespace wexlo
