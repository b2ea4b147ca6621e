#pragma once

#include <cstddef>
#include <functional>
#include <string>

namespace wexlo {

// What a running pipeline's device monitor reports, once: a device went away or changed its rate.
struct DeviceFailure {
    enum class Kind { disappeared, sampleRateChanged };

    Kind kind = Kind::disappeared;
    std::string deviceUID;
    std::string message;  // shown as the route's status line

    static DeviceFailure disappeared(std::string uid, const std::string& name);
    static DeviceFailure sampleRateChanged(std::string uid, const std::string& name, double newRate,
                                           double configuredRate);

    friend bool operator==(const DeviceFailure&, const DeviceFailure&) = default;
};

}  // namespace wexlo

template <>
struct std::hash<wexlo::DeviceFailure::Kind> {
    std::size_t operator()(wexlo::DeviceFailure::Kind kind) const noexcept {
        return std::hash<int>{}(static_cast<int>(kind));
    }
};
