#pragma once

#include <functional>
#include <optional>
#include <string>

namespace wexlo {

// What one row of a device picker stands for: a device by UID, or "System Default".
class DevicePickerSelection {
public:
    static DevicePickerSelection device(std::string uid) { return DevicePickerSelection(std::move(uid)); }
    static DevicePickerSelection systemDefault() { return DevicePickerSelection(std::nullopt); }

    bool isSystemDefault() const { return !uid_.has_value(); }
    // The device's UID; no value for the system-default row.
    const std::optional<std::string>& uid() const { return uid_; }

    bool operator==(const DevicePickerSelection&) const = default;

private:
    explicit DevicePickerSelection(std::optional<std::string> uid) : uid_(std::move(uid)) {}
    std::optional<std::string> uid_;
};

}  // namespace wexlo

template <>
struct std::hash<wexlo::DevicePickerSelection> {
    size_t operator()(const wexlo::DevicePickerSelection& selection) const noexcept {
        return std::hash<std::optional<std::string>>{}(selection.uid());
    }
};
