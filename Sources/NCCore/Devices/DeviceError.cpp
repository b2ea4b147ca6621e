#include "NCCore/Devices/DeviceError.h"

namespace wexlo {

namespace {
std::string deviceLines(const std::vector<AudioDeviceInfo>& devices) {
    std::string lines;
    for (size_t i = 0; i < devices.size(); ++i) {
        if (i > 0) {
            lines += "\n";
        }
        lines += "  - " + devices[i].name + " [uid: " + devices[i].uid + "]";
    }
    return lines;
}
}  // namespace

DeviceError::DeviceError(Case errorCase, std::string context, int32_t status, std::string query,
                         std::vector<AudioDeviceInfo> devices)
    : case_(errorCase),
      context_(std::move(context)),
      status_(status),
      query_(std::move(query)),
      devices_(std::move(devices)) {
    switch (case_) {
        case Case::osStatus:
            description_ = "Core Audio error while " + context_ + " (OSStatus " + std::to_string(status_) + ")";
            break;
        case Case::notFound:
            description_ = "No audio device matches \"" + query_ + "\" (by UID or name).\nAvailable devices:\n" +
                           deviceLines(devices_);
            break;
        case Case::ambiguous:
            description_ =
                "\"" + query_ + "\" matches multiple devices; specify a UID instead:\n" + deviceLines(devices_);
            break;
    }
}

DeviceError DeviceError::osStatus(std::string context, int32_t status) {
    return DeviceError(Case::osStatus, std::move(context), status, {}, {});
}

DeviceError DeviceError::notFound(std::string query, std::vector<AudioDeviceInfo> available) {
    return DeviceError(Case::notFound, {}, 0, std::move(query), std::move(available));
}

DeviceError DeviceError::ambiguous(std::string query, std::vector<AudioDeviceInfo> matches) {
    return DeviceError(Case::ambiguous, {}, 0, std::move(query), std::move(matches));
}

}  // namespace wexlo
