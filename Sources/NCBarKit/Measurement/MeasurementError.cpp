#include "NCBarKit/Measurement/MeasurementError.h"

#include <system_error>
#include <utility>

namespace wexlo {

MeasurementError::MeasurementError(Case errorCase, std::string message, std::string operation, int32_t errnoValue)
    : case_(errorCase), message_(std::move(message)), operation_(std::move(operation)), errno_(errnoValue) {
    description_ = case_ == Case::invalid ? message_
                                          : operation_ + ": errno " + std::to_string(errno_) + " (" +
                                                std::system_category().message(errno_) + ")";
}

MeasurementError MeasurementError::invalid(std::string message) {
    return MeasurementError(Case::invalid, std::move(message), {}, 0);
}

MeasurementError MeasurementError::system(std::string operation, int32_t errnoValue) {
    return MeasurementError(Case::system, {}, std::move(operation), errnoValue);
}

}  // namespace wexlo
