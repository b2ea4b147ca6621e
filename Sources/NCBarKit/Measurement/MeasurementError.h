#pragma once

#include <cstdint>
#include <exception>
#include <string>

namespace wexlo {

// A failure of the measurement facility; `what()` is the text written after the stderr prefix:
// the message, or "{operation}: errno {n} ({the system's text for n})".
class MeasurementError : public std::exception {
public:
    enum class Case { invalid, system };

    static MeasurementError invalid(std::string message);
    static MeasurementError system(std::string operation, int32_t errnoValue);

    Case errorCase() const { return case_; }
    const std::string& message() const { return message_; }      // invalid
    const std::string& operation() const { return operation_; }  // system
    int32_t errnoValue() const { return errno_; }                // system

    const char* what() const noexcept override { return description_.c_str(); }

private:
    MeasurementError(Case errorCase, std::string message, std::string operation, int32_t errnoValue);

    Case case_;
    std::string message_;
    std::string operation_;
    int32_t errno_ = 0;
    std::string description_;
};

}  // namespace wexlo
