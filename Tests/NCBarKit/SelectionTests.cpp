#include <gtest/gtest.h>

#include "NCBarKit/Routes/Selection.h"
#include "NCCore/Devices/WexloVirtualDevices.h"

namespace wexlo {
namespace {

using Strings = std::vector<std::string>;
using Devices = std::vector<AudioDeviceInfo>;

AudioDeviceInfo device(std::string uid, std::string name, int in, int out) {
    static AudioDeviceID nextID = 100;
    return AudioDeviceInfo{nextID++, std::move(uid), std::move(name), in, out, 48000.0};
}

Strings uids(const Devices& devices) {
    Strings result;
    for (const auto& d : devices) result.push_back(d.uid);
    return result;
}

TEST(Selection, FiltersKeepPhysicalDevicesOfTheirDirectionInOrder) {
    const Devices all = {
        device("duplex", "Duplex", 2, 2),     device(std::string(VirtualMic::preferredUID), "Wexlo Mic", 2, 0),
        device("speakers", "Speakers", 0, 2), device(std::string(VirtualAppIO::preferredUID), "Wexlo App IO", 2, 2),
        device("mute", "No Channels", 0, 0),  device(std::string(VirtualSpeaker::preferredUID), "Wexlo Speaker", 0, 2),
        device("mic", "Mic", 1, 0),
    };
    EXPECT_EQ(uids(Selection::inputDevices(all)), (Strings{"duplex", "mic"}));
    EXPECT_EQ(uids(Selection::outputDevices(all)), (Strings{"duplex", "speakers"}));

    const Devices onlyVirtual = {device(std::string(VirtualMic::preferredUID), "Wexlo Mic", 2, 0),
                                 device(std::string(VirtualAppIO::preferredUID), "Wexlo App IO", 2, 2)};
    EXPECT_TRUE(Selection::inputDevices(onlyVirtual).empty());
    // Names are never compared: a physical device called like a virtual one stays.
    EXPECT_EQ(uids(Selection::inputDevices({device("usb-x", "Wexlo Mic", 1, 0)})), Strings{"usb-x"});
}

TEST(Selection, RememberedDevicesPutsTheUIDFirstWithoutDuplicatesAndKeepsFive) {
    struct Case {
        const char* name;
        std::string uid;
        Strings history, expected;
    };
    const std::vector<Case> cases = {
        {"sixth pick drops the oldest", "f", {"a", "b", "c", "d", "e"}, {"f", "a", "b", "c", "d"}},
        {"known pick moves to the front", "c", {"a", "b", "c", "d"}, {"c", "a", "b", "d"}},
        {"oldest of five moves to the front", "e", {"a", "b", "c", "d", "e"}, {"e", "a", "b", "c", "d"}},
        {"first pick", "a", {}, {"a"}},
        {"repeat pick", "a", {"a"}, {"a"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Selection::rememberedDevices(c.uid, c.history), c.expected);
    }
}

TEST(Selection, ResolveDevicePrefersTheSavedUIDThenTheFallbackNameThenTheFirst) {
    const Devices devices = {device("a", "Built-in Microphone", 1, 0), device("b", "yeti nano", 1, 0),
                             device("c", "YETI NANO", 1, 0)};
    struct Case {
        const char* name;
        std::optional<std::string> saved;
        Devices devices;
        std::optional<std::string> expected;
    };
    const std::vector<Case> cases = {
        {"saved present", "c", devices, "c"},
        {"saved absent: first name match ignoring case", "gone", devices, "b"},
        {"nothing saved: first name match ignoring case", std::nullopt, devices, "b"},
        {"no name match: first device", "gone", {devices[0]}, "a"},
        {"empty list", "a", {}, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto resolved = Selection::resolveDevice(c.saved, "Yeti Nano", c.devices);
        EXPECT_EQ(resolved ? std::optional(resolved->uid) : std::nullopt, c.expected);
    }
}

TEST(Selection, RefreshedSelectionLetsTheSavedChoiceWinAndFallsBackThroughTheHistory) {
    const Devices devices = {device("a", "Built-in", 1, 0), device("b", "yeti nano", 1, 0), device("c", "USB", 1, 0)};
    struct Case {
        const char* name;
        std::optional<std::string> current, saved;
        Strings history;
        Devices devices;
        std::optional<std::string> expected;
    };
    const std::vector<Case> cases = {
        {"saved present wins back from another present device", "a", "c", {}, devices, "c"},
        {"current stays while the saved device is absent", "a", "gone", {}, devices, "a"},
        {"current equal to saved", "c", "c", {}, devices, "c"},
        {"nothing saved keeps the current device", "c", std::nullopt, {}, devices, "c"},
        {"current gone: saved device", "gone", "c", {"a"}, devices, "c"},
        {"current and saved gone: first present history entry", "gone", "gone", {"x", "c", "a"}, devices, "c"},
        {"nothing present remembered: fallback name", std::nullopt, "gone", {"x"}, devices, "b"},
        {"fresh: no saved, no history, fallback name", std::nullopt, std::nullopt, {}, devices, "b"},
        {"no fallback name: first device", std::nullopt, std::nullopt, {}, {devices[0], devices[2]}, "a"},
        {"empty list", "a", "a", {"a"}, {}, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Selection::refreshedSelection(c.current, c.saved, c.history, "Yeti Nano", c.devices), c.expected);
    }
}

}  // namespace
}  // namespace wexlo
