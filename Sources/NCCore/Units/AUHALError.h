#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

namespace wexlo {

// Why a capture or playback unit could not be built or started. The case and payload stay
// available as data; what() is the status line shown to the user.
class AUHALError : public std::runtime_error {
public:
    enum class Case { osStatus, invalidSampleRate, componentNotFound };

    static AUHALError osStatus(std::string operation, int32_t status);
    static AUHALError invalidSampleRate(std::string operation, double rate);
    static AUHALError componentNotFound();

    Case errorCase() const noexcept { return case_; }
    const std::string& operation() const noexcept { return operation_; }  // osStatus, invalidSampleRate
    int32_t status() const noexcept { return status_; }                   // osStatus
    double rate() const noexcept { return rate_; }                        // invalidSampleRate

private:
    AUHALError(Case errorCase, const std::string& description);

    Case case_;
    std::string operation_;
    int32_t status_ = 0;
    double rate_ = 0.0;
};

}  // namespace wexlo
