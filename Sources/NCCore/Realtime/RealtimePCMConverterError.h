#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

namespace wexlo {

// Why a realtime PCM converter could not be built (or reset). The case and its payload stay
// available as data; what() is the sentence shown to the user.
class RealtimePCMConverterError : public std::runtime_error {
public:
    enum class Case {
        invalidSampleRate,
        invalidMaximumInputFrames,
        osStatus,
        scratchCapacityExceeded,
        realtimeConversionUnsupported,
    };

    static RealtimePCMConverterError invalidSampleRate(double rate);
    static RealtimePCMConverterError invalidMaximumInputFrames(int64_t count);
    static RealtimePCMConverterError osStatus(std::string operation, int32_t status);
    static RealtimePCMConverterError scratchCapacityExceeded();
    static RealtimePCMConverterError realtimeConversionUnsupported();

    Case errorCase() const noexcept { return case_; }
    double rate() const noexcept { return rate_; }                        // invalidSampleRate
    int64_t count() const noexcept { return count_; }                     // invalidMaximumInputFrames
    const std::string& operation() const noexcept { return operation_; }  // osStatus
    int32_t status() const noexcept { return status_; }                   // osStatus

    // Shortest text that reads back as the same double, always with a fractional part or an
    // exponent ("44100.0", "1e-05", "nan").
    static std::string formatRate(double rate);

private:
    RealtimePCMConverterError(Case errorCase, const std::string& description);

    Case case_;
    double rate_ = 0.0;
    int64_t count_ = 0;
    std::string operation_;
    int32_t status_ = 0;
};

}  // namespace wexlo
