#include "NCBarKit/Routes/RouteDeviceSelection.h"

#include "NCBarKit/Routes/Selection.h"
#include "NCCore/Devices/WexloVirtualDevices.h"

namespace wexlo {

RouteDeviceSelection::RouteDeviceSelection(const RouteSelectionConstants& route, SettingsStore& defaults,
                                           SystemDefaultProvider systemDefaultProvider)
    : route_(route), defaults_(defaults), systemDefaultProvider_(std::move(systemDefaultProvider)) {}

void RouteDeviceSelection::observe(std::function<void()> policyChanged, std::function<void()> migrationNoticeChanged) {
    policyChanged_ = std::move(policyChanged);
    migrationNoticeChanged_ = std::move(migrationNoticeChanged);
}

bool RouteDeviceSelection::isFollowing() const {
    return followSelectionAvailable() && policy_ != DeviceSelectionPolicy::fixed;
}

std::optional<std::string> RouteDeviceSelection::currentSystemDefault() const {
    return systemDefaultProvider_ ? systemDefaultProvider_() : std::nullopt;
}

bool RouteDeviceSelection::isUsableDefault(const std::optional<std::string>& uid) {
    return uid && !WexloVirtualDevices::contains(*uid);
}

bool RouteDeviceSelection::setSelectedUID(std::optional<std::string> uid) {
    if (uid == selectedUID_) {
        return false;
    }
    selectedUID_ = std::move(uid);
    return true;
}

const std::vector<AudioDeviceInfo>& RouteDeviceSelection::listDevices(const std::vector<AudioDeviceInfo>& all) {
    devices_ = route_.deviceFilter(all);
    rememberDevices(devices_);
    return devices_;
}

void RouteDeviceSelection::rememberDevices(const std::vector<AudioDeviceInfo>& filtered) {
    for (const AudioDeviceInfo& device : filtered) {
        lastKnownNames_.insert_or_assign(device.uid, device.name);
        lastKnownIDs_.insert_or_assign(device.uid, device.id);
    }
}

std::optional<std::string> RouteDeviceSelection::lastKnownName(const std::string& uid) const {
    const auto it = lastKnownNames_.find(uid);
    return it == lastKnownNames_.end() ? std::nullopt : std::optional(it->second);
}

std::optional<AudioDeviceID> RouteDeviceSelection::lastKnownID(const std::string& uid) const {
    const auto it = lastKnownIDs_.find(uid);
    return it == lastKnownIDs_.end() ? std::nullopt : std::optional(it->second);
}

std::optional<std::string> RouteDeviceSelection::savedUID() const { return defaults_.stringValue(route_.uidKey); }

std::optional<std::string> RouteDeviceSelection::preferredUID() const {
    if (followSelectionAvailable() && policy_ == DeviceSelectionPolicy::followSystemDefault) {
        return followedUID_;
    }
    return savedUID();
}

std::vector<std::string> RouteDeviceSelection::deviceHistory() const {
    if (auto history = defaults_.stringArray(route_.historyKey)) {
        return *history;
    }
    if (auto saved = savedUID()) {
        return {*saved};
    }
    return {};
}

void RouteDeviceSelection::migratePolicyIfNeeded() {
    if (!followSelectionAvailable()) {
        return;
    }
    if (defaults_.contains(route_.policyKey)) {
        const auto raw = defaults_.stringValue(route_.policyKey);
        const auto parsed = raw ? parseDeviceSelectionPolicy(*raw) : std::nullopt;
        if (parsed) {
            setPolicy(*parsed);
        } else {
            // The stored value stays as it is until the user picks again.
            setPolicy(DeviceSelectionPolicy::fixed);
            setMigrationNotice(std::string(route_.unreadablePolicyNotice));
        }
        return;
    }
    const auto current = currentSystemDefault();
    if (!isUsableDefault(current)) {
        setPolicy(DeviceSelectionPolicy::followMigrationPending);
        storePolicy(DeviceSelectionPolicy::followMigrationPending);
        return;
    }
    setPolicy(DeviceSelectionPolicy::followSystemDefault);
    storePolicy(DeviceSelectionPolicy::followSystemDefault);
    if (const auto saved = savedUID(); saved && *saved != *current) {
        const AudioDeviceInfo* device = listed(*saved);
        setMigrationNotice("Now following the system default (was: " + (device ? device->name : *saved) + ").");
    }
}

void RouteDeviceSelection::completePendingMigration() {
    if (policy_ != DeviceSelectionPolicy::followMigrationPending) {
        return;
    }
    setPolicy(DeviceSelectionPolicy::followSystemDefault);
    storePolicy(DeviceSelectionPolicy::followSystemDefault);
}

void RouteDeviceSelection::rememberExplicitPick(const std::optional<std::string>& uid) {
    if (uid) {
        defaults_.setStringArray(route_.historyKey, Selection::rememberedDevices(*uid, deviceHistory()));
        defaults_.setString(route_.uidKey, *uid);
    }
    if (followSelectionAvailable()) {
        setMigrationNotice(std::nullopt);
        setPolicy(DeviceSelectionPolicy::fixed);
        storePolicy(DeviceSelectionPolicy::fixed);
    }
}

bool RouteDeviceSelection::rememberFollowSystemDefault() {
    if (!followSelectionAvailable()) {
        return false;
    }
    setMigrationNotice(std::nullopt);
    setPolicy(DeviceSelectionPolicy::followSystemDefault);
    storePolicy(DeviceSelectionPolicy::followSystemDefault);
    return true;
}

std::optional<std::string> RouteDeviceSelection::refreshedFixedSelection() {
    const auto saved = savedUID();
    auto result = Selection::refreshedSelection(selectedUID_, saved, deviceHistory(),
                                                std::string(route_.fallbackDeviceName), devices_);
    if (!saved && result) {
        defaults_.setString(route_.uidKey, *result);
        defaults_.setStringArray(route_.historyKey, {});
    }
    return result;
}

std::optional<DevicePickerSelection> RouteDeviceSelection::pickerSelection() const {
    if (isFollowing()) {
        return DevicePickerSelection::systemDefault();
    }
    if (!selectedUID_) {
        return std::nullopt;
    }
    return DevicePickerSelection::device(*selectedUID_);
}

void RouteDeviceSelection::select(const std::optional<DevicePickerSelection>& value,
                                  const std::function<void(const std::optional<std::string>&)>& pickDevice,
                                  const std::function<void()>& followSystemDefault) {
    if (value && value->isSystemDefault()) {
        followSystemDefault();
        return;
    }
    pickDevice(value ? value->uid() : std::nullopt);
}

std::string RouteDeviceSelection::systemDefaultRowLabel() const {
    static const std::string plain = "System Default";
    if (!followSelectionAvailable()) {
        return plain;
    }
    std::optional<std::string> name;
    if (const auto current = currentSystemDefault(); isUsableDefault(current)) {
        name = deviceName(*current);
    } else if (policy_ != DeviceSelectionPolicy::fixed && selectedUID_) {
        name = deviceName(*selectedUID_);
    }
    return name ? plain + " (" + *name + ")" : plain;
}

std::optional<RouteDeviceSelection::AbsentSelectionRow> RouteDeviceSelection::absentSelectionPlaceholder() const {
    if (isFollowing() || !selectedUID_ || listed(*selectedUID_) != nullptr) {
        return std::nullopt;
    }
    return AbsentSelectionRow{*selectedUID_,
                              lastKnownName(*selectedUID_).value_or(*selectedUID_) + " (waiting for reconnect)"};
}

std::optional<std::string> RouteDeviceSelection::deviceName(const std::string& uid) const {
    if (const AudioDeviceInfo* device = listed(uid)) {
        return device->name;
    }
    return lastKnownName(uid);
}

void RouteDeviceSelection::setPolicy(DeviceSelectionPolicy policy) {
    if (policy == policy_) {
        return;
    }
    policy_ = policy;
    if (policyChanged_) {
        policyChanged_();
    }
}

void RouteDeviceSelection::storePolicy(DeviceSelectionPolicy policy) {
    defaults_.setString(route_.policyKey, rawValue(policy));
}

void RouteDeviceSelection::setMigrationNotice(std::optional<std::string> notice) {
    if (notice == migrationNotice_) {
        return;
    }
    migrationNotice_ = std::move(notice);
    if (migrationNoticeChanged_) {
        migrationNoticeChanged_();
    }
}

const AudioDeviceInfo* RouteDeviceSelection::listed(const std::string& uid) const {
    for (const AudioDeviceInfo& device : devices_) {
        if (device.uid == uid) {
            return &device;
        }
    }
    return nullptr;
}

}  // namespace wexlo
