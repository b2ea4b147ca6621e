#pragma once

#include <optional>
#include <string>
#include <vector>

#include "NCCore/Devices/AudioDeviceInfo.h"

namespace wexlo {

// The rules that filter device lists and resolve a saved choice against the devices present.
// Pure functions; the route controllers hold the state.
namespace Selection {

// Most recent first, no duplicates.
inline constexpr size_t historyLimit = 5;

// Physical devices with input (output) channels, in the given order; the virtual devices are
// never offered.
std::vector<AudioDeviceInfo> inputDevices(const std::vector<AudioDeviceInfo>& devices);
std::vector<AudioDeviceInfo> outputDevices(const std::vector<AudioDeviceInfo>& devices);

// `uid` first, then `history` without it, cut to the history limit.
std::vector<std::string> rememberedDevices(const std::string& uid, const std::vector<std::string>& history);

// The first UID of `uids` that some device has.
std::optional<std::string> firstPresent(const std::vector<std::string>& uids,
                                        const std::vector<AudioDeviceInfo>& devices);

// The device with the saved UID; else, in a non-empty list, the first device named `defaultName`
// ignoring case, else the first device.
std::optional<AudioDeviceInfo> resolveDevice(const std::optional<std::string>& savedUID, const std::string& defaultName,
                                             const std::vector<AudioDeviceInfo>& devices);

// The selection after the device list changed: a present saved choice wins back the route from
// another present device; an absent selection falls to the saved UID, then the history, then the
// fallback name or the first device.
std::optional<std::string> refreshedSelection(const std::optional<std::string>& current,
                                              const std::optional<std::string>& savedUID,
                                              const std::vector<std::string>& history, const std::string& defaultName,
                                              const std::vector<AudioDeviceInfo>& devices);

}  // namespace Selection

}  // namespace wexlo
