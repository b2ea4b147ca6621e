#include "NCCore/Devices/DeviceFinder.h"

#include <algorithm>
#include <cstdio>
#include <string_view>

#include "AudioHAL/PropertyAccess.h"
#include "AudioHAL/Selectors.h"
#include "NCCore/Support/CaseFolding.h"

namespace wexlo {

namespace {

void warn(const std::string& line) {
    const std::string text = line + "\n";
    std::fwrite(text.data(), 1, text.size(), stderr);  // stderr is unbuffered: one line, one write
}

}  // namespace

std::vector<AudioDeviceID> DeviceFinder::systemDeviceIDs() {
    const hal::PropertyAddress address{hal::kPropertyDevices};
    uint32_t size = 0;
    if (hal::Status status = hal::getPropertyDataSize(hal::kSystemObject, address, 0, nullptr, size);
        status != hal::kNoError) {
        throw DeviceError::osStatus("listing devices (size)", status);
    }
    std::vector<AudioDeviceID> ids(size / sizeof(AudioDeviceID), 0);
    size = static_cast<uint32_t>(ids.size() * sizeof(AudioDeviceID));
    if (hal::Status status = hal::getPropertyData(hal::kSystemObject, address, 0, nullptr, size, ids.data());
        status != hal::kNoError) {
        throw DeviceError::osStatus("listing devices", status);
    }
    ids.resize(size / sizeof(AudioDeviceID));
    return ids;
}

std::string DeviceFinder::string(AudioDeviceID device, hal::PropertySelector selector) {
    const auto context = "reading string property " + std::to_string(selector) + " of device " + std::to_string(device);
    std::string value;
    if (hal::Status status = hal::getPropertyString(device, {selector}, value); status != hal::kNoError) {
        throw DeviceError::osStatus(context, status);
    }
    // An empty value is a device without one: no UID to remember it by, no name to pick it by.
    if (value.empty()) {
        throw DeviceError::osStatus(context, 0);
    }
    return value;
}

int DeviceFinder::channelCount(AudioDeviceID device, hal::PropertyScope scope) {
    const hal::PropertyAddress address{hal::kPropertyStreamConfiguration, scope};
    uint32_t size = 0;
    if (hal::Status status = hal::getPropertyDataSize(device, address, 0, nullptr, size); status != hal::kNoError) {
        throw DeviceError::osStatus("reading stream configuration size of device " + std::to_string(device), status);
    }
    if (size == 0) {
        return 0;
    }
    std::vector<uint32_t> streams(size / sizeof(uint32_t), 0);
    size = static_cast<uint32_t>(streams.size() * sizeof(uint32_t));
    if (hal::Status status = hal::getPropertyData(device, address, 0, nullptr, size, streams.data());
        status != hal::kNoError) {
        throw DeviceError::osStatus("reading stream configuration of device " + std::to_string(device), status);
    }
    streams.resize(size / sizeof(uint32_t));
    long total = 0;
    for (uint32_t channels : streams) {
        total += channels;
    }
    return static_cast<int>(total);
}

double DeviceFinder::sampleRate(AudioDeviceID device) {
    double rate = 0.0;
    if (hal::Status status = hal::getPropertyValue(device, {hal::kPropertyNominalSampleRate}, rate);
        status != hal::kNoError) {
        throw DeviceError::osStatus("reading sample rate of device " + std::to_string(device), status);
    }
    return rate;
}

AudioDeviceID DeviceFinder::translateUIDToDevice(const std::string& uid) {
    AudioDeviceID device = 0;
    // An empty UID still goes out as a (zero-length) qualifier.
    uint32_t size = sizeof device;
    hal::Status status = hal::getPropertyData(hal::kSystemObject, {hal::kPropertyTranslateUIDToDevice},
                                              static_cast<uint32_t>(uid.size()), uid.data(), size, &device);
    if (status == hal::kNoError && size != sizeof device) {
        status = hal::kBadPropertySizeError;
    }
    if (status != hal::kNoError) {
        throw DeviceError::osStatus("translating device UID \"" + uid + "\"", status);
    }
    return device;
}

AudioDeviceInfo DeviceFinder::readDevice(AudioDeviceID device) {
    AudioDeviceInfo info;
    info.id = device;
    info.uid = string(device, hal::kPropertyDeviceUID);
    info.name = string(device, hal::kPropertyName);
    info.inputChannels = channelCount(device, hal::kScopeInput);
    info.outputChannels = channelCount(device, hal::kScopeOutput);
    info.nominalSampleRate = sampleRate(device);
    return info;
}

std::vector<AudioDeviceInfo> DeviceFinder::allDevices() {
    std::vector<AudioDeviceInfo> devices;
    for (AudioDeviceID id : systemDeviceIDs()) {
        try {
            devices.push_back(readDevice(id));
        } catch (const DeviceError& error) {
            warn("warning: skipping audio device " + std::to_string(id) + ": " + error.description());
        }
    }
    return devices;
}

AudioDeviceInfo DeviceFinder::resolve(const std::string& query) { return resolve(query, allDevices()); }

AudioDeviceInfo DeviceFinder::resolve(const std::string& query, const std::vector<AudioDeviceInfo>& devices) {
    for (const auto& device : devices) {
        if (device.uid == query) {
            return device;
        }
    }
    std::vector<AudioDeviceInfo> matches;
    for (const auto& device : devices) {
        if (device.name == query) {
            matches.push_back(device);
        }
    }
    if (matches.size() == 1) {
        return matches.front();
    }
    if (matches.size() > 1) {
        throw DeviceError::ambiguous(query, std::move(matches));
    }
    const std::string lowerQuery = lowercased(query);
    for (const auto& device : devices) {
        if (lowercased(device.name) == lowerQuery) {
            matches.push_back(device);
        }
    }
    if (matches.size() == 1) {
        return matches.front();
    }
    if (matches.size() > 1) {
        throw DeviceError::ambiguous(query, std::move(matches));
    }
    throw DeviceError::notFound(query, devices);
}

AudioDeviceInfo DeviceFinder::resolveByUID(const std::string& uid) {
    const AudioDeviceID device = translateUIDToDevice(uid);
    if (device == 0) {
        std::vector<AudioDeviceInfo> available;
        try {
            available = allDevices();
        } catch (const DeviceError&) {
            // The listing only decorates the message.
        }
        throw DeviceError::notFound(uid, std::move(available));
    }
    return readDevice(device);
}

bool DeviceFinder::confirmDisappearance(const std::string& uid, std::optional<AudioDeviceID> lastKnownID) noexcept {
    try {
        const AudioDeviceID current = translateUIDToDevice(uid);
        if (!lastKnownID) {
            return current == 0;
        }
        if (current == *lastKnownID) {
            return false;
        }
        const auto ids = systemDeviceIDs();
        return std::find(ids.begin(), ids.end(), *lastKnownID) == ids.end();
    } catch (...) {
        return false;
    }
}

bool DeviceFinder::confirmAbsence(const std::string& uid, std::optional<AudioDeviceID> lastKnownID) noexcept {
    try {
        if (translateUIDToDevice(uid) != 0) {
            return false;
        }
        if (!lastKnownID) {
            return true;
        }
        const auto ids = systemDeviceIDs();
        return std::find(ids.begin(), ids.end(), *lastKnownID) == ids.end();
    } catch (...) {
        return false;
    }
}

}  // namespace wexlo
