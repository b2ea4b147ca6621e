#pragma once

#include <optional>
#include <string_view>

namespace wexlo {

// How a route chooses its device. Stored under its raw value; hashing is the enum's own.
enum class DeviceSelectionPolicy {
    fixed,
    followSystemDefault,
    // Switched to following while the system default was unreadable or virtual: the route keeps
    // its saved device until a usable default is seen.
    followMigrationPending,
};

constexpr std::string_view rawValue(DeviceSelectionPolicy policy) {
    switch (policy) {
        case DeviceSelectionPolicy::fixed:
            return "fixed";
        case DeviceSelectionPolicy::followSystemDefault:
            return "followSystemDefault";
        case DeviceSelectionPolicy::followMigrationPending:
            return "followMigrationPending";
    }
    return "";
}

// Exactly one of the raw values parses; anything else is no value.
constexpr std::optional<DeviceSelectionPolicy> parseDeviceSelectionPolicy(std::string_view raw) {
    for (auto policy : {DeviceSelectionPolicy::fixed, DeviceSelectionPolicy::followSystemDefault,
                        DeviceSelectionPolicy::followMigrationPending}) {
        if (rawValue(policy) == raw) {
            return policy;
        }
    }
    return std::nullopt;
}

}  // namespace wexlo
