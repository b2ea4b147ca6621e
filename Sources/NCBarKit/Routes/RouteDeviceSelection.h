#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "NCBarKit/Routes/DevicePickerSelection.h"
#include "NCBarKit/Routes/DeviceSelectionPolicy.h"
#include "NCBarKit/Routes/RouteSelectionConstants.h"
#include "NCBarKit/Settings/SettingsStore.h"
#include "NCCore/Devices/AudioDeviceInfo.h"

namespace wexlo {

// One route's device choice: the policy and its migration, the selected, followed and listed
// devices, what is remembered about them, what is persisted, and what the picker shows. The
// route controller owns one and adds the run-time effects (pipelines, following, recovery).
// Main thread only; no Qt.
class RouteDeviceSelection {
public:
    // The current system default device's UID, when one can be read.
    using SystemDefaultProvider = std::function<std::optional<std::string>()>;

    // The picker row that keeps an unplugged selection visible.
    struct AbsentSelectionRow {
        std::string uid;
        std::string label;
        bool operator==(const AbsentSelectionRow&) const = default;
    };

    // Without a provider the route offers no following: the policy stays `fixed`.
    RouteDeviceSelection(const RouteSelectionConstants& route, SettingsStore& defaults,
                         SystemDefaultProvider systemDefaultProvider = nullptr);

    // Called after the policy or the migration notice changed value.
    void observe(std::function<void()> policyChanged, std::function<void()> migrationNoticeChanged);

    const RouteSelectionConstants& route() const { return route_; }
    DeviceSelectionPolicy policy() const { return policy_; }
    const std::optional<std::string>& migrationNotice() const { return migrationNotice_; }

    // Whether the picker offers "System Default" (a provider exists).
    bool followSelectionAvailable() const { return static_cast<bool>(systemDefaultProvider_); }
    // A provider exists and the policy is not `fixed`.
    bool isFollowing() const;
    // The provider's answer; no value without a provider.
    std::optional<std::string> currentSystemDefault() const;
    // Present and not one of the virtual devices.
    static bool isUsableDefault(const std::optional<std::string>& uid);

    // --- State the controller publishes and changes ---
    const std::optional<std::string>& selectedUID() const { return selectedUID_; }
    // Returns whether the value changed.
    bool setSelectedUID(std::optional<std::string> uid);
    const std::optional<std::string>& followedUID() const { return followedUID_; }
    void setFollowedUID(std::optional<std::string> uid) { followedUID_ = std::move(uid); }

    // The route's filtered devices as last listed.
    const std::vector<AudioDeviceInfo>& devices() const { return devices_; }
    // Filters `all` with the route's filter, remembers the names and IDs of the result and makes
    // it the current list.
    const std::vector<AudioDeviceInfo>& listDevices(const std::vector<AudioDeviceInfo>& all);
    // Puts an earlier filtered list back (a transient gap in the device list).
    void restoreDevices(std::vector<AudioDeviceInfo> filtered) { devices_ = std::move(filtered); }
    // Remembers names and IDs only; entries are added or overwritten, never removed.
    void rememberDevices(const std::vector<AudioDeviceInfo>& filtered);
    std::optional<std::string> lastKnownName(const std::string& uid) const;
    std::optional<AudioDeviceID> lastKnownID(const std::string& uid) const;

    // --- Persisted choice ---
    std::optional<std::string> savedUID() const;
    // While following with a provider, the followed UID; otherwise the saved UID.
    std::optional<std::string> preferredUID() const;
    // The stored history, else the saved UID alone, else empty.
    std::vector<std::string> deviceHistory() const;

    // Once, before the first device refresh; only with a provider.
    void migratePolicyIfNeeded();
    // A usable default was seen while the migration was pending.
    void completePendingMigration();
    // The stored side of an explicit pick (a UID or none): history and saved UID, policy `fixed`.
    void rememberExplicitPick(const std::optional<std::string>& uid);
    // The stored side of picking "System Default"; false (nothing changes) without a provider.
    bool rememberFollowSystemDefault();
    // The selection for the current list in the fixed policy. On the first refresh of a fresh
    // installation (no saved UID) the result is saved with an empty history.
    std::optional<std::string> refreshedFixedSelection();

    // --- Presentation ---
    std::optional<DevicePickerSelection> pickerSelection() const;
    // Dispatches a picker value: "System Default", a device, or none (an explicit pick of nothing).
    static void select(const std::optional<DevicePickerSelection>& value,
                       const std::function<void(const std::optional<std::string>&)>& pickDevice,
                       const std::function<void()>& followSystemDefault);
    std::string systemDefaultRowLabel() const;
    std::optional<AbsentSelectionRow> absentSelectionPlaceholder() const;
    // The name in the current list, else the last name remembered.
    std::optional<std::string> deviceName(const std::string& uid) const;

private:
    void setPolicy(DeviceSelectionPolicy policy);
    void storePolicy(DeviceSelectionPolicy policy);
    void setMigrationNotice(std::optional<std::string> notice);
    const AudioDeviceInfo* listed(const std::string& uid) const;

    const RouteSelectionConstants& route_;
    SettingsStore& defaults_;
    const SystemDefaultProvider systemDefaultProvider_;
    std::function<void()> policyChanged_;
    std::function<void()> migrationNoticeChanged_;

    DeviceSelectionPolicy policy_ = DeviceSelectionPolicy::fixed;
    std::optional<std::string> migrationNotice_;
    std::optional<std::string> selectedUID_;
    std::optional<std::string> followedUID_;
    std::vector<AudioDeviceInfo> devices_;
    std::map<std::string, std::string, std::less<>> lastKnownNames_;
    std::map<std::string, AudioDeviceID, std::less<>> lastKnownIDs_;
};

}  // namespace wexlo
