#include "NCBarKit/Routes/Selection.h"

#include <algorithm>

#include "NCCore/Devices/WexloVirtualDevices.h"
#include "NCCore/Support/CaseFolding.h"

namespace wexlo::Selection {

namespace {

template <typename Predicate>
std::vector<AudioDeviceInfo> physical(const std::vector<AudioDeviceInfo>& devices, Predicate hasChannels) {
    std::vector<AudioDeviceInfo> result;
    for (const AudioDeviceInfo& device : devices) {
        if (hasChannels(device) && !WexloVirtualDevices::contains(device.uid)) {
            result.push_back(device);
        }
    }
    return result;
}

bool isPresent(const std::string& uid, const std::vector<AudioDeviceInfo>& devices) {
    return std::any_of(devices.begin(), devices.end(), [&](const AudioDeviceInfo& d) { return d.uid == uid; });
}

}  // namespace

std::vector<AudioDeviceInfo> inputDevices(const std::vector<AudioDeviceInfo>& devices) {
    return physical(devices, [](const AudioDeviceInfo& d) { return d.inputChannels > 0; });
}

std::vector<AudioDeviceInfo> outputDevices(const std::vector<AudioDeviceInfo>& devices) {
    return physical(devices, [](const AudioDeviceInfo& d) { return d.outputChannels > 0; });
}

std::vector<std::string> rememberedDevices(const std::string& uid, const std::vector<std::string>& history) {
    std::vector<std::string> result{uid};
    for (const std::string& entry : history) {
        if (result.size() == historyLimit) {
            break;
        }
        if (entry != uid) {
            result.push_back(entry);
        }
    }
    return result;
}

std::optional<std::string> firstPresent(const std::vector<std::string>& uids,
                                        const std::vector<AudioDeviceInfo>& devices) {
    for (const std::string& uid : uids) {
        if (isPresent(uid, devices)) {
            return uid;
        }
    }
    return std::nullopt;
}

std::optional<AudioDeviceInfo> resolveDevice(const std::optional<std::string>& savedUID, const std::string& defaultName,
                                             const std::vector<AudioDeviceInfo>& devices) {
    if (savedUID) {
        for (const AudioDeviceInfo& device : devices) {
            if (device.uid == *savedUID) {
                return device;
            }
        }
    }
    if (devices.empty()) {
        return std::nullopt;
    }
    for (const AudioDeviceInfo& device : devices) {
        if (equalsIgnoringCase(device.name, defaultName)) {
            return device;
        }
    }
    return devices.front();
}

std::optional<std::string> refreshedSelection(const std::optional<std::string>& current,
                                              const std::optional<std::string>& savedUID,
                                              const std::vector<std::string>& history, const std::string& defaultName,
                                              const std::vector<AudioDeviceInfo>& devices) {
    if (current && isPresent(*current, devices)) {
        if (savedUID && *savedUID != *current && isPresent(*savedUID, devices)) {
            return savedUID;
        }
        return current;
    }
    std::vector<std::string> candidates;
    if (savedUID) {
        candidates.push_back(*savedUID);
    }
    candidates.insert(candidates.end(), history.begin(), history.end());
    const auto resolved = resolveDevice(firstPresent(candidates, devices), defaultName, devices);
    if (!resolved) {
        return std::nullopt;
    }
    return resolved->uid;
}

}  // namespace wexlo::Selection
