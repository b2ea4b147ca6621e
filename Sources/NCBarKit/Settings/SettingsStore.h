#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace wexlo {

// The user-defaults store: one key per setting, values keep their type. A read of the wrong type
// answers no value, exactly like a missing key. Main thread only.
class SettingsStore {
public:
    virtual ~SettingsStore() = default;

    virtual bool contains(std::string_view key) const = 0;
    // Only when a boolean is stored.
    virtual std::optional<bool> boolValue(std::string_view key) const = 0;
    // Only when a string is stored.
    virtual std::optional<std::string> stringValue(std::string_view key) const = 0;
    // Only when an array whose every element is a string is stored.
    virtual std::optional<std::vector<std::string>> stringArray(std::string_view key) const = 0;

    virtual void setBool(std::string_view key, bool value) = 0;
    virtual void setString(std::string_view key, std::string_view value) = 0;
    virtual void setStringArray(std::string_view key, const std::vector<std::string>& value) = 0;
    virtual void remove(std::string_view key) = 0;
};

}  // namespace wexlo
