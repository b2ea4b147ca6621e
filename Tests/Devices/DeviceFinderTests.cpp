#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "AudioHAL/AudioObject.h"
#include "AudioHAL/Selectors.h"
#include "AudioHAL/Simulated/SimulatedAudioSystem.h"
#include "NCCore/Devices/DeviceFinder.h"
#include "ScriptedBackend.h"

namespace wexlo {
namespace {

using hal::SimulatedAudioSystem;
using ::testing::HasSubstr;

AudioDeviceInfo device(std::string uid, std::string name) {
    return AudioDeviceInfo{1, std::move(uid), std::move(name), 1, 0, 48000.0};
}

std::vector<std::string> uidsOf(const std::vector<AudioDeviceInfo>& devices) {
    std::vector<std::string> uids;
    for (const auto& d : devices) {
        uids.push_back(d.uid);
    }
    return uids;
}

template <typename F>
DeviceError captureError(F&& call) {
    try {
        call();
    } catch (const DeviceError& error) {
        return error;
    }
    ADD_FAILURE() << "no DeviceError thrown";
    return DeviceError::osStatus("nothing", 0);
}

TEST(DeviceErrorText, DescriptionsAreExact) {
    const std::vector<AudioDeviceInfo> two{device("a-uid", "Mic"), device("b-uid", "mic")};
    EXPECT_STREQ(DeviceError::osStatus("listing devices", -50).what(),
                 "Core Audio error while listing devices (OSStatus -50)");
    EXPECT_EQ(DeviceError::notFound("Mic", two).description(),
              "No audio device matches \"Mic\" (by UID or name).\nAvailable devices:\n"
              "  - Mic [uid: a-uid]\n  - mic [uid: b-uid]");
    EXPECT_EQ(DeviceError::ambiguous("MIC", two).description(),
              "\"MIC\" matches multiple devices; specify a UID instead:\n"
              "  - Mic [uid: a-uid]\n  - mic [uid: b-uid]");
    const DeviceError error = DeviceError::ambiguous("MIC", two);
    EXPECT_EQ(error.errorCase(), DeviceError::Case::ambiguous);
    EXPECT_EQ(error.query(), "MIC");
    EXPECT_EQ(uidsOf(error.devices()), (std::vector<std::string>{"a-uid", "b-uid"}));
}

TEST(DeviceFinderResolve, MatchesUIDThenExactNameThenCaseInsensitiveName) {
    const std::vector<AudioDeviceInfo> devices{
        device("usb-1", "USB Mic"),     device("Desk Mic", "Studio"),      device("dup-1", "Twin"),
        device("dup-2", "Twin"),        device("case-1", "Headset"),       device("case-2", "headset"),
        device("solo", "Built-in Mic"), device("fr", "Écouteurs de José"), device("ru", "Наушники"),
        device("bad", "Bad \xC3 Byte"),
    };
    struct Case {
        std::string query;
        std::string uid;  // empty: an error is expected
    };
    const Case cases[] = {
        {"usb-1", "usb-1"},
        {"Desk Mic", "Desk Mic"},  // a UID that is also nobody's name
        {"Studio", "Desk Mic"},
        {"headset", "case-2"},  // exact name wins before case folding
        {"Headset", "case-1"},
        {"BUILT-IN MIC", "solo"},
        {"ÉCOUTEURS DE JOSÉ", "fr"},  // case folding is not ASCII-only
        {"НАУШНИКИ", "ru"},
        {"bad \xC3 byte", "bad"},   // an ill-formed byte is compared as it is
        {"ecouteurs de jose", ""},  // folding keeps accents
        {"USB", ""},                // no substring matching
        {" USB Mic", ""},           // no trimming
        {"twin", ""},               // both names fold to the query
        {"Twin", ""},               // two exact names
    };
    for (const Case& c : cases) {
        if (!c.uid.empty()) {
            EXPECT_EQ(DeviceFinder::resolve(c.query, devices).uid, c.uid) << c.query;
        } else {
            EXPECT_THROW(DeviceFinder::resolve(c.query, devices), DeviceError) << c.query;
        }
    }
    // A UID beats another device's identical name.
    const std::vector<AudioDeviceInfo> clash{device("x", "Mic"), device("Mic", "Other")};
    EXPECT_EQ(DeviceFinder::resolve("Mic", clash).uid, "Mic");

    const DeviceError folded = captureError([&] { DeviceFinder::resolve("twin", devices); });
    EXPECT_EQ(folded.errorCase(), DeviceError::Case::ambiguous);
    EXPECT_EQ(uidsOf(folded.devices()), (std::vector<std::string>{"dup-1", "dup-2"}));
    const DeviceError missing = captureError([&] { DeviceFinder::resolve("USB", devices); });
    EXPECT_EQ(missing.errorCase(), DeviceError::Case::notFound);
    EXPECT_EQ(missing.devices().size(), devices.size());
    const DeviceError empty = captureError([] { DeviceFinder::resolve("anything", {}); });
    EXPECT_THAT(empty.description(), ::testing::EndsWith("Available devices:\n"));
}

class DeviceFinderTest : public ::testing::Test {
protected:
    DeviceFinderTest() : system(std::make_shared<SimulatedAudioSystem>()), installed(system) {
        mic = system->addDevice({"mic-uid", "USB Mic", 1, 0, 44100.0, 441});
        phones = system->addDevice({"phones-uid", "Headphones", 0, 2, 48000.0, 480});
        interface = system->addDevice({"iface-uid", "Interface", 4, 6, 96000.0, 960});
    }

    std::shared_ptr<SimulatedAudioSystem> system;
    hal::ScopedBackend installed;
    hal::ObjectID mic = 0, phones = 0, interface = 0;
};

TEST_F(DeviceFinderTest, ListsEveryReadableDeviceInSystemOrder) {
    system->installDriver();  // App IO is hidden and not listed
    const auto devices = DeviceFinder::allDevices();
    ASSERT_EQ(devices.size(), 5u);
    EXPECT_EQ(uidsOf(devices),
              (std::vector<std::string>{"mic-uid", "phones-uid", "iface-uid", "WexloMic_UID", "WexloSpeaker_UID"}));
    const AudioDeviceInfo& first = devices[0];
    EXPECT_EQ(first.id, mic);
    EXPECT_EQ(first.name, "USB Mic");
    EXPECT_EQ(first.inputChannels, 1);
    EXPECT_EQ(first.outputChannels, 0);  // an empty stream configuration still lists the device
    EXPECT_EQ(first.nominalSampleRate, 44100.0);
    EXPECT_TRUE(first.isInput());
    EXPECT_FALSE(first.isOutput());
    EXPECT_EQ(devices[2].inputChannels, 4);
    EXPECT_EQ(devices[2].outputChannels, 6);
}

TEST_F(DeviceFinderTest, ADeviceThatCannotBeReadIsSkippedWithAWarning) {
    struct Case {
        hal::PropertySelector selector;
        hal::PropertyScope scope;
        std::string context;
    };
    const std::string id = std::to_string(phones);
    const Case cases[] = {
        {hal::kPropertyDeviceUID, hal::kScopeWildcard,
         "reading string property " + std::to_string(hal::kPropertyDeviceUID) + " of device " + id},
        {hal::kPropertyName, hal::kScopeWildcard,
         "reading string property " + std::to_string(hal::kPropertyName) + " of device " + id},
        {hal::kPropertyStreamConfiguration, hal::kScopeOutput, "reading stream configuration size of device " + id},
        {hal::kPropertyNominalSampleRate, hal::kScopeWildcard, "reading sample rate of device " + id},
    };
    for (const Case& c : cases) {
        system->failProperty("phones-uid", c.selector, c.scope, hal::kUnspecifiedError);
        ::testing::internal::CaptureStderr();
        const auto devices = DeviceFinder::allDevices();
        const std::string warnings = ::testing::internal::GetCapturedStderr();
        system->failProperty("phones-uid", c.selector, c.scope, hal::kNoError);

        EXPECT_EQ(uidsOf(devices), (std::vector<std::string>{"mic-uid", "iface-uid"})) << c.context;
        EXPECT_EQ(warnings, "warning: skipping audio device " + id + ": Core Audio error while " + c.context +
                                " (OSStatus " + std::to_string(hal::kUnspecifiedError) + ")\n");
    }
}

// A device without a name (an empty string) cannot be picked by one: skipped, status 0.
TEST_F(DeviceFinderTest, ADeviceWithoutANameIsSkippedWithStatusZero) {
    const hal::ObjectID nameless = system->addDevice({"nameless-uid", "", 1, 0, 48000.0, 480});
    const std::string context =
        "reading string property " + std::to_string(hal::kPropertyName) + " of device " + std::to_string(nameless);
    ::testing::internal::CaptureStderr();
    const auto devices = DeviceFinder::allDevices();
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "warning: skipping audio device " + std::to_string(nameless) +
                                                            ": Core Audio error while " + context + " (OSStatus 0)\n");
    EXPECT_EQ(uidsOf(devices), (std::vector<std::string>{"mic-uid", "phones-uid", "iface-uid"}));
    const DeviceError error = captureError([] { DeviceFinder::resolveByUID("nameless-uid"); });
    EXPECT_EQ(error.context(), context);
    EXPECT_EQ(error.status(), 0);
}

TEST_F(DeviceFinderTest, AnUnreadableDeviceListFailsTheListing) {
    system->failProperty("", hal::kPropertyDevices, hal::kScopeWildcard, hal::kUnspecifiedError);
    const DeviceError error = captureError([] { DeviceFinder::allDevices(); });
    EXPECT_EQ(error.errorCase(), DeviceError::Case::osStatus);
    EXPECT_EQ(error.context(), "listing devices (size)");
    EXPECT_EQ(error.status(), hal::kUnspecifiedError);
    EXPECT_THROW(DeviceFinder::resolve("USB Mic"), DeviceError);
}

TEST_F(DeviceFinderTest, ResolvesQueriesAgainstTheLiveList) {
    EXPECT_EQ(DeviceFinder::resolve("headphones").id, phones);
    EXPECT_EQ(DeviceFinder::resolve("iface-uid").id, interface);
}

TEST_F(DeviceFinderTest, ResolveByUIDFindsHiddenDevicesAndTellsMissingFromFailing) {
    system->installDriver();
    const AudioDeviceInfo appIO = DeviceFinder::resolveByUID("WexloAppIO_UID");
    EXPECT_EQ(appIO.name, "Wexlo App IO");
    EXPECT_EQ(appIO.inputChannels, 2);
    EXPECT_EQ(appIO.outputChannels, 2);

    const DeviceError missing = captureError([] { DeviceFinder::resolveByUID("gone-uid"); });
    EXPECT_EQ(missing.errorCase(), DeviceError::Case::notFound);
    EXPECT_EQ(missing.query(), "gone-uid");
    EXPECT_EQ(missing.devices().size(), 5u);

    // A read error of the found device is thrown, not skipped.
    system->failProperty("phones-uid", hal::kPropertyNominalSampleRate, hal::kScopeWildcard, hal::kUnspecifiedError);
    const DeviceError unreadable = captureError([] { DeviceFinder::resolveByUID("phones-uid"); });
    EXPECT_EQ(unreadable.description(), "Core Audio error while reading sample rate of device " +
                                            std::to_string(phones) + " (OSStatus " +
                                            std::to_string(hal::kUnspecifiedError) + ")");

    // Listing failures only empty the list of a notFound.
    system->failProperty("", hal::kPropertyDevices, hal::kScopeWildcard, hal::kUnspecifiedError);
    EXPECT_TRUE(captureError([] { DeviceFinder::resolveByUID("gone-uid"); }).devices().empty());

    system->failProperty("", hal::kPropertyTranslateUIDToDevice, hal::kScopeWildcard, hal::kBadPropertySizeError);
    const DeviceError failing = captureError([] { DeviceFinder::resolveByUID("mic-uid"); });
    EXPECT_EQ(failing.errorCase(), DeviceError::Case::osStatus);
    EXPECT_EQ(failing.context(), "translating device UID \"mic-uid\"");
    EXPECT_EQ(failing.status(), hal::kBadPropertySizeError);
}

TEST_F(DeviceFinderTest, ReadersAnswerForOneDevice) {
    EXPECT_EQ(DeviceFinder::translateUIDToDevice("iface-uid"), interface);
    EXPECT_EQ(DeviceFinder::translateUIDToDevice("nobody"), 0u);
    EXPECT_EQ(DeviceFinder::string(phones, hal::kPropertyName), "Headphones");
    EXPECT_EQ(DeviceFinder::channelCount(interface, hal::kScopeOutput), 6);
    EXPECT_EQ(DeviceFinder::sampleRate(interface), 96000.0);
    EXPECT_EQ(DeviceFinder::systemDeviceIDs(), (std::vector<AudioDeviceID>{mic, phones, interface}));
    const DeviceError unknown = captureError([] { DeviceFinder::sampleRate(4242); });
    EXPECT_EQ(unknown.status(), hal::kUnknownObjectError);
}

// Interfaces split their channels over several streams; a scope without streams answers 0
// channels from the size alone.
TEST(DeviceFinderChannels, SumEveryStreamOfTheScope) {
    auto backend = std::make_shared<testing::ScriptedBackend>();
    backend->streams[{5, hal::kScopeInput}] = {2, 2, 8};
    backend->streams[{5, hal::kScopeOutput}] = {};
    hal::ScopedBackend installed(backend);
    EXPECT_EQ(DeviceFinder::channelCount(5, hal::kScopeInput), 12);
    EXPECT_EQ(backend->streamReads, 1);
    EXPECT_EQ(DeviceFinder::channelCount(5, hal::kScopeOutput), 0);
    EXPECT_EQ(backend->streamReads, 1);
}

}  // namespace
}  // namespace wexlo
