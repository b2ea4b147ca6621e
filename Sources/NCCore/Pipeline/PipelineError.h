#pragma once

#include <stdexcept>
#include <string>

namespace wexlo {

// Why a send pipeline refuses its devices. what() is the status line shown to the user.
class PipelineError : public std::runtime_error {
public:
    enum class Case {
        noInputChannels,
        noOutputChannels,
        inputEqualsOutput,
        virtualDeviceMissing,
        virtualDeviceAsInput,
        virtualDeviceAsOutput,
    };

    static PipelineError noInputChannels(std::string device);
    static PipelineError noOutputChannels(std::string device);
    static PipelineError inputEqualsOutput(std::string device);
    static PipelineError virtualDeviceMissing(std::string uid);
    static PipelineError virtualDeviceAsInput(std::string device);
    static PipelineError virtualDeviceAsOutput(std::string device);

    Case errorCase() const noexcept { return case_; }
    // The device name, or the UID for virtualDeviceMissing.
    const std::string& payload() const noexcept { return payload_; }

private:
    PipelineError(Case errorCase, std::string payload, const std::string& description);

    Case case_;
    std::string payload_;
};

}  // namespace wexlo
