#include "NCCore/Realtime/RealtimePCMConverterError.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

namespace wexlo {

RealtimePCMConverterError::RealtimePCMConverterError(Case errorCase, const std::string& description)
    : std::runtime_error(description), case_(errorCase) {}

RealtimePCMConverterError RealtimePCMConverterError::invalidSampleRate(double rate) {
    RealtimePCMConverterError error(Case::invalidSampleRate, "Invalid PCM sample rate: " + formatRate(rate));
    error.rate_ = rate;
    return error;
}

RealtimePCMConverterError RealtimePCMConverterError::invalidMaximumInputFrames(int64_t count) {
    RealtimePCMConverterError error(Case::invalidMaximumInputFrames,
                                    "Invalid maximum PCM input frame count: " + std::to_string(count));
    error.count_ = count;
    return error;
}

RealtimePCMConverterError RealtimePCMConverterError::osStatus(std::string operation, int32_t status) {
    RealtimePCMConverterError error(
        Case::osStatus, "Core Audio error while " + operation + " (OSStatus " + std::to_string(status) + ")");
    error.operation_ = std::move(operation);
    error.status_ = status;
    return error;
}

RealtimePCMConverterError RealtimePCMConverterError::scratchCapacityExceeded() {
    return {Case::scratchCapacityExceeded, "PCM converter scratch capacity exceeds the supported safety limit"};
}

RealtimePCMConverterError RealtimePCMConverterError::realtimeConversionUnsupported() {
    return {Case::realtimeConversionUnsupported, "The requested PCM conversion is not realtime-safe"};
}

std::string RealtimePCMConverterError::formatRate(double rate) {
    if (std::isnan(rate)) {
        return std::signbit(rate) ? "-nan" : "nan";
    }
    if (std::isinf(rate)) {
        return rate < 0 ? "-inf" : "inf";
    }
    // Shortest round-trip digits, then laid out the way the platform prints a Double: plain
    // decimal with at least one fractional digit, exponential only for tiny or huge magnitudes.
    char buffer[64];
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, rate, std::chars_format::scientific);
    (void)ec;
    std::string text(buffer, end);
    std::string sign;
    if (!text.empty() && text.front() == '-') {
        sign = "-";
        text.erase(0, 1);
    }
    const auto ePos = text.find('e');
    const int exponent = std::atoi(text.c_str() + ePos + 1);
    std::string digits = text.substr(0, ePos);
    if (digits.size() > 1) {
        digits.erase(1, 1);  // the decimal point after the first digit
    }

    const double magnitude = std::fabs(rate);
    if (rate != 0.0 && (exponent < -4 || magnitude > 0x1.0p54)) {
        std::string mantissa = digits.substr(0, 1);
        if (digits.size() > 1) {
            mantissa += "." + digits.substr(1);
        }
        const std::string exponentDigits = std::to_string(std::abs(exponent));
        return sign + mantissa + "e" + (exponent < 0 ? "-" : "+") + (exponentDigits.size() < 2 ? "0" : "") +
               exponentDigits;
    }
    const int integerDigits = exponent + 1;
    std::string integerPart;
    std::string fractionPart;
    if (integerDigits <= 0) {
        integerPart = "0";
        fractionPart = std::string(static_cast<size_t>(-integerDigits), '0') + digits;
    } else if (static_cast<size_t>(integerDigits) >= digits.size()) {
        integerPart = digits + std::string(static_cast<size_t>(integerDigits) - digits.size(), '0');
    } else {
        integerPart = digits.substr(0, static_cast<size_t>(integerDigits));
        fractionPart = digits.substr(static_cast<size_t>(integerDigits));
    }
    if (fractionPart.empty()) {
        fractionPart = "0";
    }
    return sign + integerPart + "." + fractionPart;
}

}  // namespace wexlo
