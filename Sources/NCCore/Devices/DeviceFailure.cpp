#include "NCCore/Devices/DeviceFailure.h"

#include <cmath>
#include <cstdio>

namespace wexlo {

namespace {
// Whole hertz, fraction dropped.
std::string wholeHertz(double rate) {
    if (!std::isfinite(rate)) {
        return std::isnan(rate) ? "nan" : (rate < 0 ? "-inf" : "inf");
    }
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.0f", std::trunc(rate));
    return buffer;
}
}  // namespace

DeviceFailure DeviceFailure::disappeared(std::string uid, const std::string& name) {
    return {Kind::disappeared, std::move(uid), "Device \"" + name + "\" disappeared while running (unplugged?)."};
}

DeviceFailure DeviceFailure::sampleRateChanged(std::string uid, const std::string& name, double newRate,
                                               double configuredRate) {
    return {Kind::sampleRateChanged, std::move(uid),
            "Device \"" + name + "\" changed to " + wholeHertz(newRate) + " Hz while running; it was configured at " +
                wholeHertz(configuredRate) + " Hz. The audio pipeline will be rebuilt."};
}

}  // namespace wexlo
