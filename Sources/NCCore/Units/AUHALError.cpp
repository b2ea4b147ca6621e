#include "NCCore/Units/AUHALError.h"

#include "NCCore/Realtime/RealtimePCMConverterError.h"

namespace wexlo {

AUHALError::AUHALError(Case errorCase, const std::string& description)
    : std::runtime_error(description), case_(errorCase) {}

AUHALError AUHALError::osStatus(std::string operation, int32_t status) {
    AUHALError error(Case::osStatus,
                     "Core Audio error while " + operation + " (OSStatus " + std::to_string(status) + ")");
    error.operation_ = std::move(operation);
    error.status_ = status;
    return error;
}

AUHALError AUHALError::invalidSampleRate(std::string operation, double rate) {
    AUHALError error(Case::invalidSampleRate, "Invalid sample rate while " + operation + ": " +
                                                  RealtimePCMConverterError::formatRate(rate) + " Hz");
    error.operation_ = std::move(operation);
    error.rate_ = rate;
    return error;
}

AUHALError AUHALError::componentNotFound() {
    return {Case::componentNotFound, "AUHAL (kAudioUnitSubType_HALOutput) component not found"};
}

}  // namespace wexlo
