#include "NCBarKit/Interim/Interim.h"

#include <algorithm>
#include <cctype>

#include "NCCore/Devices/WexloVirtualDevices.h"

namespace wexlo {

std::string_view rawValue(DeviceSelectionPolicy policy) {
    switch (policy) {
        case DeviceSelectionPolicy::fixed: return "fixed";
        case DeviceSelectionPolicy::followSystemDefault: return "followSystemDefault";
        case DeviceSelectionPolicy::followMigrationPending: return "followMigrationPending";
    }
    return {};
}

std::optional<DeviceSelectionPolicy> deviceSelectionPolicyFromRawValue(std::string_view raw) {
    for (auto p : {DeviceSelectionPolicy::fixed, DeviceSelectionPolicy::followSystemDefault,
                   DeviceSelectionPolicy::followMigrationPending}) {
        if (rawValue(p) == raw) return p;
    }
    return std::nullopt;
}

std::vector<AudioDeviceInfo> Selection::inputDevices(const std::vector<AudioDeviceInfo>& devices) {
    std::vector<AudioDeviceInfo> out;
    for (const auto& d : devices) {
        if (d.inputChannels > 0 && !WexloVirtualDevices::contains(d.uid)) out.push_back(d);
    }
    return out;
}

std::vector<AudioDeviceInfo> Selection::outputDevices(const std::vector<AudioDeviceInfo>& devices) {
    std::vector<AudioDeviceInfo> out;
    for (const auto& d : devices) {
        if (d.outputChannels > 0 && !WexloVirtualDevices::contains(d.uid)) out.push_back(d);
    }
    return out;
}

std::vector<std::string> Selection::rememberedDevices(const std::string& uid, const std::vector<std::string>& history) {
    std::vector<std::string> out{uid};
    for (const auto& h : history) {
        if (h != uid) out.push_back(h);
    }
    if (out.size() > 5) out.resize(5);
    return out;
}

std::optional<std::string> Selection::firstPresent(const std::vector<std::string>& uids,
                                                   const std::vector<AudioDeviceInfo>& devices) {
    for (const auto& u : uids) {
        for (const auto& d : devices) {
            if (d.uid == u) return u;
        }
    }
    return std::nullopt;
}

static bool equalsIgnoringCase(const std::string& a, const std::string& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

std::optional<AudioDeviceInfo> Selection::resolveDevice(const std::optional<std::string>& savedUID,
                                                        const std::string& defaultName,
                                                        const std::vector<AudioDeviceInfo>& devices) {
    if (savedUID) {
        for (const auto& d : devices) {
            if (d.uid == *savedUID) return d;
        }
    }
    if (devices.empty()) return std::nullopt;
    for (const auto& d : devices) {
        if (equalsIgnoringCase(d.name, defaultName)) return d;
    }
    return devices.front();
}

std::optional<std::string> Selection::refreshedSelection(const std::optional<std::string>& current,
                                                         const std::optional<std::string>& savedUID,
                                                         const std::vector<std::string>& history,
                                                         const std::string& defaultName,
                                                         const std::vector<AudioDeviceInfo>& devices) {
    auto present = [&](const std::string& uid) {
        return std::any_of(devices.begin(), devices.end(), [&](const auto& d) { return d.uid == uid; });
    };
    if (current && present(*current)) {
        if (savedUID && present(*savedUID) && *savedUID != *current) return savedUID;
        return current;
    }
    std::vector<std::string> candidates;
    if (savedUID) candidates.push_back(*savedUID);
    candidates.insert(candidates.end(), history.begin(), history.end());
    auto resolved = resolveDevice(firstPresent(candidates, devices), defaultName, devices);
    if (!resolved) return std::nullopt;
    return resolved->uid;
}

}  // namespace wexlo
