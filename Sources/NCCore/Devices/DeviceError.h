#pragma once

#include <cstdint>
#include <exception>
#include <string>
#include <vector>

#include "NCCore/Devices/AudioDeviceInfo.h"

namespace wexlo {

// Every failed audio-system read of the device layer. `what()` is the text shown to the user.
class DeviceError : public std::exception {
public:
    enum class Case { osStatus, notFound, ambiguous };

    // A platform call returned `status` (0 when a read that must yield a value yielded none).
    static DeviceError osStatus(std::string context, int32_t status);
    static DeviceError notFound(std::string query, std::vector<AudioDeviceInfo> available);
    static DeviceError ambiguous(std::string query, std::vector<AudioDeviceInfo> matches);

    Case errorCase() const { return case_; }
    const std::string& context() const { return context_; }  // osStatus
    int32_t status() const { return status_; }               // osStatus
    const std::string& query() const { return query_; }      // notFound, ambiguous
    // notFound: the devices searched; ambiguous: the matches in list order; else empty.
    const std::vector<AudioDeviceInfo>& devices() const { return devices_; }

    const std::string& description() const { return description_; }
    const char* what() const noexcept override { return description_.c_str(); }

private:
    DeviceError(Case errorCase, std::string context, int32_t status, std::string query,
                std::vector<AudioDeviceInfo> devices);

    Case case_;
    std::string context_;
    int32_t status_ = 0;
    std::string query_;
    std::vector<AudioDeviceInfo> devices_;
    std::string description_;
};

}  // namespace wexlo
