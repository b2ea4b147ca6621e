#pragma once

#include <stdexcept>
#include <string>

namespace wexlo {

// Why a receive pipeline refuses its devices. what() is the status line shown to the user.
class RecvPipelineError : public std::runtime_error {
public:
    enum class Case { outputIsVirtualDevice, appIONotFound };

    static RecvPipelineError outputIsVirtualDevice(std::string device);
    static RecvPipelineError appIONotFound();

    Case errorCase() const noexcept { return case_; }
    const std::string& device() const noexcept { return device_; }  // outputIsVirtualDevice

private:
    RecvPipelineError(Case errorCase, std::string device, const std::string& description);

    Case case_;
    std::string device_;
};

}  // namespace wexlo
