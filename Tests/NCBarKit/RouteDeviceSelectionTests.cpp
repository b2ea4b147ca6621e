#include <gtest/gtest.h>

#include "NCBarKit/Routes/RouteDeviceSelection.h"
#include "NCBarKit/Settings/InMemorySettingsStore.h"
#include "NCCore/Devices/WexloVirtualDevices.h"

namespace wexlo {
namespace {

using Strings = std::vector<std::string>;
using Devices = std::vector<AudioDeviceInfo>;
using Policy = DeviceSelectionPolicy;

const std::string virtualMic(VirtualMic::preferredUID);

AudioDeviceInfo input(AudioDeviceID id, std::string uid, std::string name) {
    return AudioDeviceInfo{id, std::move(uid), std::move(name), 1, 0, 48000.0};
}

AudioDeviceInfo output(AudioDeviceID id, std::string uid, std::string name) {
    return AudioDeviceInfo{id, std::move(uid), std::move(name), 0, 2, 48000.0};
}

// A send route with a system default the test sets, and counters of the published changes.
class RouteDeviceSelectionTest : public ::testing::Test {
protected:
    RouteDeviceSelection& make(bool withProvider = true,
                               const RouteSelectionConstants& route = RouteSelectionConstants::send()) {
        RouteDeviceSelection::SystemDefaultProvider provider;
        if (withProvider) {
            provider = [this] { return systemDefault; };
        }
        selection.emplace(route, store, provider);
        selection->observe([this] { ++policyChanges; }, [this] { ++noticeChanges; });
        return *selection;
    }

    InMemorySettingsStore store;
    std::optional<std::string> systemDefault;
    std::optional<RouteDeviceSelection> selection;
    int policyChanges = 0;
    int noticeChanges = 0;
};

TEST_F(RouteDeviceSelectionTest, FirstRefreshOfAFreshInstallSavesTheResolvedDeviceOnceForEitherRoute) {
    struct Case {
        const char* name;
        const RouteSelectionConstants& route;
        Devices all;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"send",
         RouteSelectionConstants::send(),
         {output(1, "spk", "yeti nano"), input(2, "builtin", "Built-in Microphone"), input(3, "yeti", "yeti nano")},
         "yeti"},
        {"recv",
         RouteSelectionConstants::recv(),
         {input(1, "mic", "external headphones"), output(2, "spk", "Speakers"), output(3, "hp", "EXTERNAL HEADPHONES")},
         "hp"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        store = InMemorySettingsStore();
        auto& route = make(true, c.route);
        route.listDevices(c.all);
        ASSERT_EQ(route.devices().size(), 2u);
        EXPECT_EQ(route.refreshedFixedSelection(), c.expected);
        EXPECT_EQ(store.stringValue(c.route.uidKey), c.expected);
        EXPECT_EQ(store.stringArray(c.route.historyKey), Strings{});

        // Later refreshes leave the stored choice alone.
        store.setStringArray(c.route.historyKey, {"other"});
        route.setSelectedUID(c.expected);
        EXPECT_EQ(route.refreshedFixedSelection(), c.expected);
        EXPECT_EQ(store.stringArray(c.route.historyKey), Strings{"other"});
    }
}

TEST_F(RouteDeviceSelectionTest, RefreshReturnsToTheSavedDeviceAndOnlyVirtualDevicesSelectNothing) {
    auto& route = make();
    store.setString("send.inputUID", "usb");
    route.listDevices({input(1, "builtin", "Built-in"), input(2, "usb", "USB Mic")});
    route.setSelectedUID("builtin");
    EXPECT_EQ(route.refreshedFixedSelection(), "usb");

    route.listDevices({input(3, virtualMic, "Wexlo Mic"), input(4, std::string(VirtualAppIO::preferredUID), "App IO")});
    EXPECT_TRUE(route.devices().empty());
    EXPECT_EQ(route.refreshedFixedSelection(), std::nullopt);
    EXPECT_EQ(store.stringValue("send.inputUID"), "usb");  // an absent device is never forgotten
}

TEST_F(RouteDeviceSelectionTest, ExplicitPicksBuildTheHistoryFromTheSavedUIDAndFixThePolicy) {
    store.setString("send.inputUID", "a");
    store.setString("send.inputSelectionPolicy", "followSystemDefault");
    auto& route = make();
    route.migratePolicyIfNeeded();
    ASSERT_EQ(route.policy(), Policy::followSystemDefault);
    EXPECT_EQ(route.deviceHistory(), Strings{"a"});

    route.rememberExplicitPick("b");
    EXPECT_EQ(store.stringArray("send.inputHistory"), (Strings{"b", "a"}));
    EXPECT_EQ(store.stringValue("send.inputUID"), "b");
    EXPECT_EQ(route.policy(), Policy::fixed);
    EXPECT_EQ(store.stringValue("send.inputSelectionPolicy"), "fixed");

    route.rememberExplicitPick("a");
    EXPECT_EQ(store.stringArray("send.inputHistory"), (Strings{"a", "b"}));

    ASSERT_TRUE(route.rememberFollowSystemDefault());
    EXPECT_EQ(store.stringValue("send.inputSelectionPolicy"), "followSystemDefault");
    route.rememberExplicitPick(std::nullopt);  // nothing stored but the policy
    EXPECT_EQ(store.stringValue("send.inputUID"), "a");
    EXPECT_EQ(store.stringArray("send.inputHistory"), (Strings{"a", "b"}));
    EXPECT_EQ(route.policy(), Policy::fixed);
    EXPECT_EQ(policyChanges, 4);
}

TEST_F(RouteDeviceSelectionTest, MigrationOfTheStoredPolicy) {
    struct Case {
        const char* name;
        std::optional<nlohmann::json> stored;
        std::optional<std::string> systemDefault;
        Policy expectedPolicy;
        std::optional<std::string> expectedStored;  // as a string afterwards
        std::optional<std::string> expectedNotice;
    };
    const std::string unreadable(RouteSelectionConstants::send().unreadablePolicyNotice);
    const std::vector<Case> cases = {
        {"stored fixed", "fixed", "usb", Policy::fixed, "fixed", std::nullopt},
        {"stored pending", "followMigrationPending", "usb", Policy::followMigrationPending, "followMigrationPending",
         std::nullopt},
        {"unknown string", "FollowSystemDefault", "usb", Policy::fixed, "FollowSystemDefault", unreadable},
        {"not a string", true, "usb", Policy::fixed, std::nullopt, unreadable},
        {"first start, saved device listed", std::nullopt, "usb", Policy::followSystemDefault, "followSystemDefault",
         "Now following the system default (was: Built-in Microphone)."},
        {"first start, default is the saved device", std::nullopt, "builtin", Policy::followSystemDefault,
         "followSystemDefault", std::nullopt},
        {"first start, virtual default", std::nullopt, virtualMic, Policy::followMigrationPending,
         "followMigrationPending", std::nullopt},
        {"first start, unreadable default", std::nullopt, std::nullopt, Policy::followMigrationPending,
         "followMigrationPending", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        nlohmann::json document{{"send.inputUID", "builtin"}};
        if (c.stored) {
            document["send.inputSelectionPolicy"] = *c.stored;
        }
        store = InMemorySettingsStore(document);
        systemDefault = c.systemDefault;
        auto& route = make();
        route.listDevices({input(1, "builtin", "Built-in Microphone"), input(2, "usb", "USB")});
        route.migratePolicyIfNeeded();
        EXPECT_EQ(route.policy(), c.expectedPolicy);
        EXPECT_EQ(store.stringValue("send.inputSelectionPolicy"), c.expectedStored);
        EXPECT_EQ(route.migrationNotice(), c.expectedNotice);
        EXPECT_EQ(store.stringValue("send.inputUID"), "builtin");
    }
}

TEST_F(RouteDeviceSelectionTest, MigrationNoticeNamesAnUnlistedSavedDeviceByItsUID) {
    store.setString("send.inputUID", "gone-uid");
    systemDefault = "usb";
    auto& route = make();
    route.migratePolicyIfNeeded();
    EXPECT_EQ(route.migrationNotice(), "Now following the system default (was: gone-uid).");
    EXPECT_EQ(noticeChanges, 1);
    route.rememberExplicitPick("usb");
    EXPECT_EQ(route.migrationNotice(), std::nullopt);
    EXPECT_EQ(noticeChanges, 2);
}

TEST_F(RouteDeviceSelectionTest, WithoutAProviderNothingFollowsAndNothingMigrates) {
    systemDefault = "usb";
    auto& route = make(false);
    route.migratePolicyIfNeeded();
    EXPECT_FALSE(store.contains("send.inputSelectionPolicy"));
    EXPECT_FALSE(route.followSelectionAvailable());
    EXPECT_FALSE(route.rememberFollowSystemDefault());
    EXPECT_EQ(route.policy(), Policy::fixed);
    route.rememberExplicitPick("usb");
    EXPECT_FALSE(store.contains("send.inputSelectionPolicy"));
    EXPECT_EQ(route.currentSystemDefault(), std::nullopt);
    EXPECT_EQ(route.systemDefaultRowLabel(), "System Default");
    route.setSelectedUID("usb");
    EXPECT_EQ(route.pickerSelection(), DevicePickerSelection::device("usb"));
    EXPECT_EQ(policyChanges, 0);
}

TEST_F(RouteDeviceSelectionTest, PendingMigrationKeepsTheSavedDeviceUntilAUsableDefaultIsSeen) {
    store.setString("send.inputUID", "builtin");
    systemDefault = virtualMic;
    auto& route = make();
    route.migratePolicyIfNeeded();
    route.listDevices({input(1, "builtin", "Built-in")});
    route.setSelectedUID("builtin");
    EXPECT_EQ(route.preferredUID(), "builtin");
    EXPECT_EQ(route.pickerSelection(), DevicePickerSelection::systemDefault());
    EXPECT_EQ(route.systemDefaultRowLabel(), "System Default (Built-in)");

    route.completePendingMigration();
    EXPECT_EQ(route.policy(), Policy::followSystemDefault);
    EXPECT_EQ(store.stringValue("send.inputSelectionPolicy"), "followSystemDefault");
    EXPECT_EQ(route.preferredUID(), std::nullopt);  // following, nothing followed yet
    route.setFollowedUID("usb");
    EXPECT_EQ(route.preferredUID(), "usb");

    route.rememberExplicitPick("builtin");
    route.completePendingMigration();  // only a pending migration completes
    EXPECT_EQ(route.policy(), Policy::fixed);
    EXPECT_EQ(route.preferredUID(), "builtin");
}

TEST_F(RouteDeviceSelectionTest, SystemDefaultRowLabel) {
    struct Case {
        const char* name;
        std::optional<std::string> systemDefault;
        bool following;
        std::optional<std::string> selected;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"listed default", "usb", false, "builtin", "System Default (USB Mic)"},
        {"default only remembered", "old", false, std::nullopt, "System Default (Old Headset)"},
        {"default never seen", "unknown", true, "builtin", "System Default"},
        {"virtual default while following", virtualMic, true, "builtin", "System Default (Built-in)"},
        {"unreadable default while following", std::nullopt, true, "builtin", "System Default (Built-in)"},
        {"unreadable default, fixed", std::nullopt, false, "builtin", "System Default"},
        {"unreadable default, following, nothing selected", std::nullopt, true, std::nullopt, "System Default"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        store = InMemorySettingsStore();
        auto& route = make();
        route.listDevices({input(1, "old", "Old Headset")});
        route.listDevices({input(2, "builtin", "Built-in"), input(3, "usb", "USB Mic")});
        if (c.following) {
            route.rememberFollowSystemDefault();
        }
        route.setSelectedUID(c.selected);
        systemDefault = c.systemDefault;
        EXPECT_EQ(route.systemDefaultRowLabel(), c.expected);
    }
}

TEST_F(RouteDeviceSelectionTest, AbsentSelectionPlaceholderKeepsAnUnpluggedFixedSelectionVisible) {
    auto& route = make();
    route.listDevices({input(1, "headset", "Headset"), input(2, "builtin", "Built-in")});
    EXPECT_EQ(route.absentSelectionPlaceholder(), std::nullopt);  // nothing selected

    route.setSelectedUID("headset");
    EXPECT_EQ(route.absentSelectionPlaceholder(), std::nullopt);  // present
    route.listDevices({input(2, "builtin", "Built-in")});
    EXPECT_EQ(route.absentSelectionPlaceholder(),
              (RouteDeviceSelection::AbsentSelectionRow{"headset", "Headset (waiting for reconnect)"}));
    EXPECT_EQ(route.deviceName("headset"), "Headset");
    EXPECT_EQ(route.lastKnownID("headset"), 1u);

    route.setSelectedUID("never-listed");
    EXPECT_EQ(route.absentSelectionPlaceholder(),
              (RouteDeviceSelection::AbsentSelectionRow{"never-listed", "never-listed (waiting for reconnect)"}));
    EXPECT_EQ(route.deviceName("never-listed"), std::nullopt);

    route.rememberFollowSystemDefault();
    EXPECT_EQ(route.absentSelectionPlaceholder(), std::nullopt);  // following
}

TEST_F(RouteDeviceSelectionTest, PickerValuesDispatchToTheMatchingPick) {
    std::vector<std::string> calls;
    const auto pick = [&](const std::optional<std::string>& uid) { calls.push_back("pick " + uid.value_or("none")); };
    const auto follow = [&] { calls.push_back("follow"); };
    RouteDeviceSelection::select(DevicePickerSelection::systemDefault(), pick, follow);
    RouteDeviceSelection::select(DevicePickerSelection::device("usb"), pick, follow);
    RouteDeviceSelection::select(std::nullopt, pick, follow);
    EXPECT_EQ(calls, (Strings{"follow", "pick usb", "pick none"}));

    auto& route = make();
    EXPECT_EQ(route.pickerSelection(), std::nullopt);
    route.setSelectedUID("usb");
    EXPECT_EQ(route.pickerSelection(), DevicePickerSelection::device("usb"));
    route.rememberFollowSystemDefault();
    EXPECT_EQ(route.pickerSelection(), DevicePickerSelection::systemDefault());
}

TEST(DeviceSelectionPolicy, OnlyTheThreeRawValuesParse) {
    for (auto policy : {Policy::fixed, Policy::followSystemDefault, Policy::followMigrationPending}) {
        EXPECT_EQ(parseDeviceSelectionPolicy(rawValue(policy)), policy);
    }
    EXPECT_EQ(rawValue(Policy::followMigrationPending), "followMigrationPending");
    for (const char* raw : {"", "Fixed", "fixed ", "system"}) {
        EXPECT_EQ(parseDeviceSelectionPolicy(raw), std::nullopt) << raw;
    }
}

}  // namespace
}  // namespace wexlo
