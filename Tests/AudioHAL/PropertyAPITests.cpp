/*
 * Exercises the property functions (get, set, size, has and settable) against a simulated audio
 * system that the fixture installs as the current backend. The tests change the system through the
 * `system` pointer or through the property calls, then read the outcome back through the property
 * calls. Object IDs do not last: removing a device or restarting the server ends them, while UIDs
 * and process IDs still name the same thing afterwards. Many reads assert their status first,
 * because the output variable means nothing after a failed call.
 */
#include <gtest/gtest.h>

#include <set>

#include "AudioHAL/AudioObject.h"
#include "AudioHAL/IOUnit.h"
#include "AudioHAL/PropertyAccess.h"
#include "AudioHAL/Selectors.h"
#include "AudioHAL/Simulated/SimulatedAudioSystem.h"

namespace wexlo::hal {
namespace {

class PropertyAPITest : public ::testing::Test {
protected:
    // Members are initialised in declaration order, so `system` must stay declared above `scope`,
    // which is built from it. In each device the two small numbers are input and output channels:
    // the microphone has one input and the headphones have two outputs. Later tests rely on that
    // split and on the order in which the devices are added.
    PropertyAPITest() : system(std::make_shared<SimulatedAudioSystem>()), scope(system) {
        mic = system->addDevice({"mic-uid", "USB Mic", 1, 0, 44100.0, 441});
        phones = system->addDevice({"phones-uid", "Headphones", 0, 2, 48000.0, 480});
    }

    std::shared_ptr<SimulatedAudioSystem> system;
    ScopedBackend scope;
    ObjectID mic = 0;
    ObjectID phones = 0;
};

TEST_F(PropertyAPITest, FailuresHaveDistinctNonZeroCodes) {
    double rate = 0;
    uint32_t size = 2;  // too small for a double
    const Status unknownObject = getPropertyValue(9999, {kPropertyNominalSampleRate}, rate);
    const Status unknownProperty = getPropertyValue(mic, {fourCharCode("zzzz")}, rate);
    // The size argument tells the call how much room there is. Two bytes cannot hold an eight-byte
    // double, so the read is refused instead of being cut short.
    const Status badSize = getPropertyData(mic, {kPropertyNominalSampleRate}, 0, nullptr, size, &rate);
    EXPECT_EQ(unknownObject, kUnknownObjectError);
    EXPECT_EQ(unknownProperty, kUnknownPropertyError);
    EXPECT_EQ(badSize, kBadPropertySizeError);
    // A set drops duplicates, so four entries remain only if the three error codes differ from
    // each other and from success. Two equal codes would leave three.
    EXPECT_EQ((std::set<Status>{kNoError, unknownObject, unknownProperty, badSize}).size(), 4u);

    const double newRate = 44100.0;
    // Writes check the size too: four bytes are offered for a double. The next check covers a
    // property that exists but is read-only, which has its own error code.
    EXPECT_EQ(setPropertyData(mic, {kPropertyNominalSampleRate}, 0, nullptr, 4, &newRate), kBadPropertySizeError);
    EXPECT_EQ(setPropertyString(mic, {kPropertyName}, "renamed"), kIllegalOperationError);
}

TEST(FourCharCodes, PrintAsTextWhenTheyCan) {
    EXPECT_EQ(describeFourCharCode(kPropertyDevices), "'dev#'");
    // As an unsigned number the code is 4294967296 - 50, so its bytes are FF FF FF CE. Those are
    // not printable characters, and the function falls back to the decimal value.
    EXPECT_EQ(describeFourCharCode(static_cast<FourCharCode>(kParameterError)), "4294967246");
}

TEST(PropertyAPIWithoutBackend, EveryCallReportsNotRunning) {
    // This test does not use the fixture, so no simulated system stands behind the calls.
    // Functions that return a status say kNotRunningError, while the yes-or-no ones can only
    // answer false.
    ScopedBackend none(nullptr);
    uint32_t size = 0;
    EXPECT_FALSE(hasProperty(kSystemObject, {kPropertyDevices}));
    EXPECT_EQ(getPropertyDataSize(kSystemObject, {kPropertyDevices}, 0, nullptr, size), kNotRunningError);
    EXPECT_FALSE(IOUnit::componentAvailable());
}

TEST_F(PropertyAPITest, DevicePropertiesDescribeTheDevice) {
    std::string uid, name;
    ASSERT_EQ(getPropertyString(mic, {kPropertyDeviceUID}, uid), kNoError);
    ASSERT_EQ(getPropertyString(mic, {kPropertyName}, name), kNoError);
    EXPECT_EQ(uid, "mic-uid");
    EXPECT_EQ(name, "USB Mic");

    std::vector<uint32_t> streams;
    ASSERT_EQ(getPropertyArray(phones, {kPropertyStreamConfiguration, kScopeOutput}, streams), kNoError);
    // The array has one entry per stream, and the entry is that stream's channel count: {2} is one
    // stream of two channels, not two streams.
    EXPECT_EQ(streams, std::vector<uint32_t>{2});
    // Starts at 99 so that the zero checked below must have been written by the call. A direction
    // without streams is a successful empty answer, not an error, whereas the global scope does
    // not have the property at all.
    uint32_t size = 99;
    ASSERT_EQ(getPropertyDataSize(phones, {kPropertyStreamConfiguration, kScopeInput}, 0, nullptr, size), kNoError);
    EXPECT_EQ(size, 0u);  // no input streams at all
    EXPECT_FALSE(hasProperty(phones, {kPropertyStreamConfiguration, kScopeGlobal}));

    double rate = 0;
    ASSERT_EQ(getPropertyValue(mic, {kPropertyNominalSampleRate}, rate), kNoError);
    EXPECT_EQ(rate, 44100.0);

    bool settable = false;
    ASSERT_EQ(isPropertySettable(mic, {kPropertyNominalSampleRate}, settable), kNoError);
    EXPECT_TRUE(settable);
    // `settable` still holds true from the sample rate, so this call has to overwrite it for the
    // next check to pass.
    ASSERT_EQ(isPropertySettable(mic, {kPropertyDeviceUID}, settable), kNoError);
    EXPECT_FALSE(settable);
}

TEST_F(PropertyAPITest, BufferFrameSizeIsGrantedWithinTheDeviceRange) {
    struct Case {
        uint32_t requested;
        uint32_t granted;
    };
    // A request outside the range is not an error: the set succeeds and the device takes the
    // nearest limit. A request for 1 frame gives the minimum and one for 100000 gives the maximum,
    // so a caller learns the real size only by reading it back.
    for (const Case& c : {Case{256, 256}, Case{1, SimulatedAudioSystem::kMinimumBufferFrames},
                          Case{100000, SimulatedAudioSystem::kMaximumBufferFrames}}) {
        ASSERT_EQ(setPropertyValue(mic, {kPropertyBufferFrameSize}, c.requested), kNoError);
        uint32_t granted = 0;
        ASSERT_EQ(getPropertyValue(mic, {kPropertyBufferFrameSize}, granted), kNoError);
        EXPECT_EQ(granted, c.granted) << "requested " << c.requested;
    }
}

TEST_F(PropertyAPITest, DeviceListArraysAreCutToWholeElements) {
    ObjectID ids[2] = {0, 0};
    uint32_t size = sizeof(ObjectID) + 2;  // room for one ID and a half
    // `size` goes in as the capacity of the buffer and comes back as the bytes filled. With
    // four-byte IDs, 6 goes in and 4 comes out, and the second slot keeps its zero because half an
    // ID is never written.
    ASSERT_EQ(getPropertyData(kSystemObject, {kPropertyDevices}, 0, nullptr, size, ids), kNoError);
    EXPECT_EQ(size, sizeof(ObjectID));
    EXPECT_EQ(ids[0], mic);
    EXPECT_EQ(ids[1], 0u);
}

TEST_F(PropertyAPITest, UIDTranslationFindsPresentDevicesOnly) {
    ObjectID found = 0;
    ASSERT_EQ(getPropertyValue(kSystemObject, {kPropertyTranslateUIDToDevice}, found, "phones-uid"), kNoError);
    EXPECT_EQ(found, phones);
    // An unknown UID is reported through the value and not through the status. `found` still holds
    // the headphones here, so the check also shows that a failed lookup overwrites the old result.
    ASSERT_EQ(getPropertyValue(kSystemObject, {kPropertyTranslateUIDToDevice}, found, "nobody"), kNoError);
    EXPECT_EQ(found, kUnknownObject);

    ASSERT_TRUE(system->removeDevice("phones-uid"));
    ASSERT_EQ(getPropertyValue(kSystemObject, {kPropertyTranslateUIDToDevice}, found, "phones-uid"), kNoError);
    EXPECT_EQ(found, kUnknownObject);
    double rate = 0;
    // Unlike the lookup by UID, a property call on the ID of a removed device does fail.
    EXPECT_EQ(getPropertyValue(phones, {kPropertyNominalSampleRate}, rate), kUnknownObjectError);

    // The same UID comes back under a different ID. Code that must recognise a device after it was
    // unplugged has to keep the UID.
    const ObjectID again = system->addDevice({"phones-uid", "Headphones", 0, 2, 48000.0, 480});
    EXPECT_NE(again, phones);
}

TEST_F(PropertyAPITest, DefaultDevicesAreSettableAndFallBack) {
    // Added after the headphones, so "first output" stays the headphones and the speakers become
    // the default only by being chosen. The microphone is passed over in that fallback because it
    // has no outputs.
    const ObjectID speakers = system->addDevice({"speakers-uid", "Speakers", 0, 2, 48000.0, 480});
    ObjectID current = 0;
    ASSERT_EQ(getPropertyValue(kSystemObject, {kPropertyDefaultOutputDevice}, current), kNoError);
    EXPECT_EQ(current, phones);  // nothing chosen yet: the first output

    ASSERT_EQ(setPropertyValue(kSystemObject, {kPropertyDefaultOutputDevice}, speakers), kNoError);
    ASSERT_EQ(getPropertyValue(kSystemObject, {kPropertyDefaultOutputDevice}, current), kNoError);
    EXPECT_EQ(current, speakers);

    // An input-only device cannot be the default output, an unknown one not at all.
    EXPECT_EQ(setPropertyValue(kSystemObject, {kPropertyDefaultOutputDevice}, mic), kIllegalOperationError);
    EXPECT_EQ(setPropertyValue(kSystemObject, {kPropertyDefaultOutputDevice}, ObjectID{9999}), kBadDeviceError);

    // Removing the chosen device leaves no dangling default: the property goes back to the first
    // output that is present.
    system->removeDevice("speakers-uid");
    ASSERT_EQ(getPropertyValue(kSystemObject, {kPropertyDefaultOutputDevice}, current), kNoError);
    EXPECT_EQ(current, phones);

    system->setDefaultDevice(kScopeOutput, "");
    // The headphones are still present, yet no device is reported, so after this setting the
    // fallback used above no longer applies.
    ASSERT_EQ(getPropertyValue(kSystemObject, {kPropertyDefaultOutputDevice}, current), kNoError);
    EXPECT_EQ(current, kUnknownObject);
}

TEST_F(PropertyAPITest, InjectedFailuresHitOnlyTheirProperty) {
    // The failure is keyed by device UID and property. The same property on the other device, and
    // another property on this device, must keep working.
    system->failProperty("mic-uid", kPropertyNominalSampleRate, kScopeWildcard, kUnspecifiedError);
    double rate = 0;
    EXPECT_EQ(getPropertyValue(mic, {kPropertyNominalSampleRate}, rate), kUnspecifiedError);
    EXPECT_EQ(getPropertyValue(phones, {kPropertyNominalSampleRate}, rate), kNoError);
    std::string name;
    EXPECT_EQ(getPropertyString(mic, {kPropertyName}, name), kNoError);
    // Injecting kNoError for the same key lifts the failure again.
    system->failProperty("mic-uid", kPropertyNominalSampleRate, kScopeWildcard, kNoError);
    EXPECT_EQ(getPropertyValue(mic, {kPropertyNominalSampleRate}, rate), kNoError);
}

TEST_F(PropertyAPITest, DriverOffersItsDevicesAndVisibilitySwitch) {
    // Starts at 1 so that the read has to overwrite it: a driver that is not installed gives a
    // successful answer with no object.
    ObjectID plugIn = 1;
    ASSERT_EQ(getPropertyValue(kSystemObject, {kPropertyTranslateBundleIDToPlugIn}, plugIn, "jp.orvane7.wexlo.driver"),
              kNoError);
    EXPECT_EQ(plugIn, kUnknownObject);  // not installed yet

    system->installDriver();
    ASSERT_EQ(getPropertyValue(kSystemObject, {kPropertyTranslateBundleIDToPlugIn}, plugIn, "jp.orvane7.wexlo.driver"),
              kNoError);
    ASSERT_NE(plugIn, kUnknownObject);

    std::vector<ObjectID> listed;
    ASSERT_EQ(getPropertyArray(kSystemObject, {kPropertyDevices}, listed), kNoError);
    const ObjectID virtualMic = system->deviceID("WexloMic_UID");
    const ObjectID virtualSpeaker = system->deviceID("WexloSpeaker_UID");
    const ObjectID appIO = system->deviceID("WexloAppIO_UID");
    EXPECT_EQ(listed, (std::vector<ObjectID>{mic, phones, virtualMic, virtualSpeaker}));  // App IO is hidden
    ObjectID found = 0;
    // Being hidden affects only the device list. Whoever knows the UID still reaches the device
    // and its properties.
    ASSERT_EQ(getPropertyValue(kSystemObject, {kPropertyTranslateUIDToDevice}, found, "WexloAppIO_UID"), kNoError);
    EXPECT_EQ(found, appIO);
    std::vector<uint32_t> streams;
    ASSERT_EQ(getPropertyArray(appIO, {kPropertyStreamConfiguration, kScopeInput}, streams), kNoError);
    EXPECT_EQ(streams, std::vector<uint32_t>{2});

    std::string visibility;
    ASSERT_EQ(getPropertyString(plugIn, {kPropertyWexloVisibility}, visibility), kNoError);
    EXPECT_EQ(visibility, "visible");
    ASSERT_EQ(setPropertyString(plugIn, {kPropertyWexloVisibility}, "hidden"), kNoError);
    ASSERT_EQ(getPropertyArray(kSystemObject, {kPropertyDevices}, listed), kNoError);
    EXPECT_EQ(listed, (std::vector<ObjectID>{mic, phones}));
    // The visibility switch goes further than leaving a device out of the list: the two virtual
    // devices can no longer be found by UID either. App IO keeps even its ID through the switch.
    EXPECT_EQ(system->deviceID("WexloMic_UID"), kUnknownObject);
    EXPECT_EQ(system->deviceID("WexloAppIO_UID"), appIO);  // App IO stays

    // A word the driver does not know is refused as an illegal operation, which is a different
    // error from the one for a driver without the property.
    EXPECT_EQ(setPropertyString(plugIn, {kPropertyWexloVisibility}, "sideways"), kIllegalOperationError);
    ASSERT_EQ(setPropertyString(plugIn, {kPropertyWexloVisibility}, "visible"), kNoError);
    EXPECT_NE(system->deviceID("WexloMic_UID"), kUnknownObject);
    EXPECT_NE(system->deviceID("WexloMic_UID"), virtualMic);  // shown again under a new ID

    system->uninstallDriver();
    EXPECT_EQ(system->deviceID("WexloAppIO_UID"), kUnknownObject);
    std::string bundle;
    // The plug-in object goes away with the driver, so the ID kept from before is now unknown.
    EXPECT_EQ(getPropertyString(plugIn, {kPropertyPlugInBundleID}, bundle), kUnknownObjectError);
}

TEST_F(PropertyAPITest, OldDriverHasNoVisibilityProperty) {
    SimulatedDriverSpec old;
    old.supportsVisibility = false;
    system->installDriver(old);
    const ObjectID plugIn = system->driverPlugInID();
    // The plug-in itself exists, and only this property is absent. Callers can therefore probe
    // with hasProperty before they offer the switch.
    EXPECT_FALSE(hasProperty(plugIn, {kPropertyWexloVisibility}));
    EXPECT_EQ(setPropertyString(plugIn, {kPropertyWexloVisibility}, "hidden"), kUnknownPropertyError);
}

TEST_F(PropertyAPITest, ProcessObjectsDescribeOtherClients) {
    system->installDriver();
    // The two lists are the input and the output device UIDs. One input UID belongs to no device,
    // which the device query below has to leave out. The last flag is what the output-running
    // property reads as 0 further down.
    const ObjectID meeting = system->addProcess(
        {4321, "com.example.meeting", {"WexloMic_UID", "unplugged-uid"}, {"WexloSpeaker_UID"}, true, false});
    // Reuses process ID 4321. The attempt must throw and leave nothing behind, which the list read
    // next confirms with its single entry.
    EXPECT_THROW(system->addProcess({4321, "", {}, {}, false, false}), std::invalid_argument);

    std::vector<ObjectID> processes;
    ASSERT_EQ(getPropertyArray(kSystemObject, {kPropertyProcessObjectList}, processes), kNoError);
    EXPECT_EQ(processes, std::vector<ObjectID>{meeting});
    int32_t pid = 0;
    ASSERT_EQ(getPropertyValue(meeting, {kPropertyProcessPID}, pid), kNoError);
    EXPECT_EQ(pid, 4321);
    std::string bundle;
    ASSERT_EQ(getPropertyString(meeting, {kPropertyProcessBundleID}, bundle), kNoError);
    EXPECT_EQ(bundle, "com.example.meeting");
    std::vector<ObjectID> devices;
    ASSERT_EQ(getPropertyArray(meeting, {kPropertyProcessDevices, kScopeInput}, devices), kNoError);
    EXPECT_EQ(devices, std::vector<ObjectID>{system->deviceID("WexloMic_UID")});  // only present devices
    ASSERT_EQ(getPropertyArray(meeting, {kPropertyProcessDevices, kScopeOutput}, devices), kNoError);
    EXPECT_EQ(devices, std::vector<ObjectID>{system->deviceID("WexloSpeaker_UID")});

    // Starts at 9, which is neither of the two answers the property gives.
    uint32_t running = 9;
    ASSERT_EQ(getPropertyValue(meeting, {kPropertyProcessIsRunningOutput}, running), kNoError);
    EXPECT_EQ(running, 0u);
    system->setProcessRunning(4321, true, true);
    ASSERT_EQ(getPropertyValue(meeting, {kPropertyProcessIsRunningOutput}, running), kNoError);
    EXPECT_EQ(running, 1u);

    // Processes have no UID, so injected failures address them as "process:" followed by the
    // process ID.
    system->failProperty("process:4321", kPropertyProcessPID, kScopeWildcard, kUnspecifiedError);
    EXPECT_EQ(getPropertyValue(meeting, {kPropertyProcessPID}, pid), kUnspecifiedError);

    // The restart gives the process object a new ID, but the process ID still finds it, both for
    // the lookup and for the removal.
    system->restartServer();
    EXPECT_NE(system->processID(4321), meeting);
    EXPECT_TRUE(system->removeProcess(4321));
    ASSERT_EQ(getPropertyArray(kSystemObject, {kPropertyProcessObjectList}, processes), kNoError);
    EXPECT_TRUE(processes.empty());
}

TEST_F(PropertyAPITest, ServerRestartRenumbersEveryObject) {
    system->installDriver();
    const ObjectID oldAppIO = system->deviceID("WexloAppIO_UID");
    const ObjectID oldPlugIn = system->driverPlugInID();
    // The headphones were created at 48000 Hz, so reading 44100 Hz after the restart can only come
    // from this call.
    system->setNominalSampleRate("phones-uid", 44100.0);
    system->restartServer();

    // Each new ID is compared with all the old ones, not just with its own predecessor. An old ID
    // handed to a different object would be just as misleading to a client that kept it.
    std::set<ObjectID> before{mic, phones, oldAppIO, oldPlugIn};
    for (ObjectID now : {system->deviceID("mic-uid"), system->deviceID("phones-uid"),
                         system->deviceID("WexloAppIO_UID"), system->driverPlugInID()}) {
        EXPECT_NE(now, kUnknownObject);
        EXPECT_FALSE(before.contains(now));
    }
    double rate = 0;
    ASSERT_EQ(getPropertyValue(system->deviceID("phones-uid"), {kPropertyNominalSampleRate}, rate), kNoError);
    EXPECT_EQ(rate, 44100.0);  // devices keep their settings
}

}  // namespace
}  // namespace wexlo::hal
