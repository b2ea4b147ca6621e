#pragma once

// Stand-ins for the application module's shared ground (settings, scheduler, main queue,
// selection rules, monitor interfaces) until those land; replaced by the real types.
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "AudioHAL/DispatchQueue.h"
#include "NCCore/Devices/AudioDeviceInfo.h"

namespace wexlo {

class SettingsStore {
public:
    virtual ~SettingsStore() = default;
    virtual std::optional<bool> boolValue(const std::string& key) const = 0;
    virtual std::optional<std::string> stringValue(const std::string& key) const = 0;
    virtual std::optional<std::vector<std::string>> stringArrayValue(const std::string& key) const = 0;
    virtual bool contains(const std::string& key) const = 0;
    virtual void remove(const std::string& key) = 0;
    virtual void setBool(const std::string& key, bool value) = 0;
    virtual void setString(const std::string& key, const std::string& value) = 0;
    virtual void setStringArray(const std::string& key, const std::vector<std::string>& value) = 0;
};

class InMemorySettingsStore final : public SettingsStore {
public:
    using Value = std::variant<bool, std::string, std::vector<std::string>, double>;
    std::optional<bool> boolValue(const std::string& key) const override { return get<bool>(key); }
    std::optional<std::string> stringValue(const std::string& key) const override { return get<std::string>(key); }
    std::optional<std::vector<std::string>> stringArrayValue(const std::string& key) const override {
        return get<std::vector<std::string>>(key);
    }
    bool contains(const std::string& key) const override { return values_.count(key) != 0; }
    void remove(const std::string& key) override { values_.erase(key); }
    void setBool(const std::string& key, bool value) override { values_[key] = value; }
    void setString(const std::string& key, const std::string& value) override { values_[key] = value; }
    void setStringArray(const std::string& key, const std::vector<std::string>& value) override { values_[key] = value; }
    void setNumber(const std::string& key, double value) { values_[key] = value; }

private:
    template <class T>
    std::optional<T> get(const std::string& key) const {
        auto it = values_.find(key);
        if (it == values_.end() || !std::holds_alternative<T>(it->second)) return std::nullopt;
        return std::get<T>(it->second);
    }
    std::map<std::string, Value> values_;
};

class ScheduledTask {
public:
    virtual ~ScheduledTask() = default;
    virtual void cancel() = 0;
};

// Main-thread timers.
class Scheduler {
public:
    virtual ~Scheduler() = default;
    virtual std::shared_ptr<ScheduledTask> schedule(std::chrono::nanoseconds delay, std::function<void()> work) = 0;
    virtual std::shared_ptr<ScheduledTask> scheduleRepeating(std::chrono::nanoseconds interval,
                                                             std::function<void()> work) = 0;
};

enum class DeviceSelectionPolicy { fixed, followSystemDefault, followMigrationPending };
std::string_view rawValue(DeviceSelectionPolicy policy);
std::optional<DeviceSelectionPolicy> deviceSelectionPolicyFromRawValue(std::string_view raw);

struct DevicePickerSelection {
    enum class Kind { device, systemDefault };
    Kind kind = Kind::systemDefault;
    std::string uid;
    static DevicePickerSelection device(std::string uid) { return {Kind::device, std::move(uid)}; }
    static DevicePickerSelection systemDefault() { return {}; }
    friend bool operator==(const DevicePickerSelection&, const DevicePickerSelection&) = default;
};

struct Selection {
    static std::vector<AudioDeviceInfo> inputDevices(const std::vector<AudioDeviceInfo>& devices);
    static std::vector<AudioDeviceInfo> outputDevices(const std::vector<AudioDeviceInfo>& devices);
    static std::vector<std::string> rememberedDevices(const std::string& uid, const std::vector<std::string>& history);
    static std::optional<std::string> firstPresent(const std::vector<std::string>& uids,
                                                   const std::vector<AudioDeviceInfo>& devices);
    static std::optional<AudioDeviceInfo> resolveDevice(const std::optional<std::string>& savedUID,
                                                        const std::string& defaultName,
                                                        const std::vector<AudioDeviceInfo>& devices);
    static std::optional<std::string> refreshedSelection(const std::optional<std::string>& current,
                                                         const std::optional<std::string>& savedUID,
                                                         const std::vector<std::string>& history,
                                                         const std::string& defaultName,
                                                         const std::vector<AudioDeviceInfo>& devices);
};

class ArrivalWatching {
public:
    virtual ~ArrivalWatching() = default;
    virtual void start() = 0;
    virtual void stop() = 0;
};

class SystemDefaultWatching {
public:
    virtual ~SystemDefaultWatching() = default;
    virtual void start() = 0;
    virtual void stop() = 0;
};

}  // namespace wexlo
