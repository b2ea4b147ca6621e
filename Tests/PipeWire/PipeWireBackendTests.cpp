#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <unistd.h>
#include <filesystem>
#include <memory>
#include <optional>

#include "AudioHAL/AudioObject.h"
#include "AudioHAL/PipeWire/PipeWireBackend.h"
#include "AudioHAL/PropertyAccess.h"
#include "AudioHAL/Selectors.h"
#include "AudioHAL/SerialQueue.h"
#include "NCCore/Devices/DeviceFinder.h"
#include "NCCore/Devices/VirtualAppIO.h"
#include "NCCore/Devices/WexloDeviceVisibility.h"
#include "NCCore/Pipeline/PipelineError.h"
#include "NCCore/Pipeline/RecvPipeline.h"
#include "NCCore/Pipeline/RecvPipelineError.h"
#include "NCCore/Pipeline/SendPipeline.h"
#include "PrivatePipeWire.h"

namespace wexlo {
namespace {

using testing::eventually;
using testing::PipeWireSuite;

class PipeWireCatalogue : public PipeWireSuite {};

// Absence is an ordinary result here, which lets a test assert that a device is not listed;
// DeviceFinder::resolveByUID throws instead.
std::optional<AudioDeviceInfo> find(const std::vector<AudioDeviceInfo>& devices, const std::string& uid) {
    for (const auto& device : devices) {
        if (device.uid == uid) return device;
    }
    return std::nullopt;
}

TEST_F(PipeWireCatalogue, ListsTheStandInHardwareAndThePublicVirtualDevices) {
    struct Expected {
        const char* uid;
        const char* name;
        int inputs;
        int outputs;
    };
    // Channels are counted as an application sees them: Wexlo Mic is recorded from, so it has 2
    // inputs and no outputs, and Wexlo Speaker is the reverse.
    const Expected expected[] = {
        {"wexlo-test-mic", "Test Microphone", 1, 0},
        {"wexlo-test-headphones", "Test Headphones", 0, 2},
        {"WexloMic_UID", "Wexlo Mic", 2, 0},
        {"WexloSpeaker_UID", "Wexlo Speaker", 0, 2},
    };
    const auto devices = DeviceFinder::allDevices();
    for (const auto& e : expected) {
        SCOPED_TRACE(e.uid);
        auto device = find(devices, e.uid);
        // Must be an ASSERT, since the lines after it dereference the optional.
        ASSERT_TRUE(device);
        EXPECT_EQ(device->name, e.name);
        EXPECT_EQ(device->inputChannels, e.inputs);
        EXPECT_EQ(device->outputChannels, e.outputs);
        EXPECT_EQ(device->nominalSampleRate, 48000.0);
    }
    // Graph drivers without a media class are no devices; App IO is not listed but resolves.
    EXPECT_FALSE(find(devices, "Dummy-Driver"));
    EXPECT_FALSE(find(devices, "WexloAppIO_UID"));
    const AudioDeviceInfo appIO = DeviceFinder::resolveByUID("WexloAppIO_UID");
    EXPECT_EQ(appIO.name, "Wexlo App IO");
    EXPECT_EQ(appIO.inputChannels, 2);
    EXPECT_EQ(appIO.outputChannels, 2);
    EXPECT_TRUE(VirtualAppIO::isResolvable());
}

TEST_F(PipeWireCatalogue, NodeArrivalAndRemovalFireTheDeviceListListener) {
    auto queue = std::make_shared<hal::SerialQueue>("test.devices");
    // Atomic because the listener counts on the queue while the test thread polls.
    std::atomic<int> calls{0};
    auto listener = hal::makePropertyListener([&](const auto&) { calls.fetch_add(1); });
    const hal::PropertyAddress devices{hal::kPropertyDevices};
    // Registered before the node is created, so its arrival cannot be missed. The same address,
    // queue and listener are passed again to remove it, which must happen before calls goes out of
    // scope.
    ASSERT_EQ(hal::addPropertyListener(hal::kSystemObject, devices, queue, listener), hal::kNoError);

    testing::createNullNode("wexlo-test-extra", "Test Extra", "Audio/Sink", "FL FR");
    ASSERT_TRUE(eventually([] { return find(DeviceFinder::allDevices(), "wexlo-test-extra").has_value(); }));
    EXPECT_TRUE(eventually([&] { return calls.load() >= 1; }));
    // Taken while the device still exists, because confirmDisappearance needs the old ID after the
    // UID has stopped resolving.
    const AudioDeviceID id = DeviceFinder::translateUIDToDevice("wexlo-test-extra");

    // The arrival may have fired more than one call, so the removal is measured against the count
    // reached so far and not against a fixed number.
    const int before = calls.load();
    // pw-cli expects the server's own node ID, which is looked up by name here; the AudioDeviceID
    // above is not used for it.
    ASSERT_EQ(testing::shell("pw-cli destroy " + std::to_string(testing::nodeID("wexlo-test-extra")) + " >/dev/null"),
              0);
    ASSERT_TRUE(eventually([] { return DeviceFinder::translateUIDToDevice("wexlo-test-extra") == 0; }));
    EXPECT_TRUE(eventually([&] { return calls.load() > before; }));
    EXPECT_TRUE(DeviceFinder::confirmDisappearance("wexlo-test-extra", id));
    EXPECT_EQ(hal::removePropertyListener(hal::kSystemObject, devices, queue, listener), hal::kNoError);
}

TEST_F(PipeWireCatalogue, AServerRestartEmptiesTheListAndTheDevicesReturnUnderNewIDs) {
    auto queue = std::make_shared<hal::SerialQueue>("test.restart");
    std::atomic<int> calls{0};
    auto listener = hal::makePropertyListener([&](const auto&) { calls.fetch_add(1); });
    const hal::PropertyAddress devices{hal::kPropertyDevices};
    ASSERT_EQ(hal::addPropertyListener(hal::kSystemObject, devices, queue, listener), hal::kNoError);
    const AudioDeviceID before = DeviceFinder::translateUIDToDevice("wexlo-test-headphones");
    // Without a valid old ID, the comparison with the new one below would prove nothing.
    ASSERT_NE(before, 0u);

    ASSERT_TRUE(testing::restartPrivatePipeWire());
    EXPECT_TRUE(eventually(
        [&] {
            // The old ID still resolving would mean that the restart has not been noticed yet, so
            // a nonzero ID is not enough. App IO is awaited as well, to show that the driver's
            // devices returned along with the hardware.
            const AudioDeviceID now = DeviceFinder::translateUIDToDevice("wexlo-test-headphones");
            return now != 0 && now != before && DeviceFinder::translateUIDToDevice("WexloAppIO_UID") != 0;
        },
        std::chrono::milliseconds(10000)));
    // The old device counts as gone although its UID resolves again, because the UID now belongs
    // to a different ID.
    EXPECT_TRUE(DeviceFinder::confirmDisappearance("wexlo-test-headphones", before));
    EXPECT_GE(calls.load(), 2) << "the list emptied and filled again";
    // The fixture's backend object is still the same one; it reconnected without being replaced.
    EXPECT_TRUE(backend_->connected());
    EXPECT_EQ(hal::removePropertyListener(hal::kSystemObject, devices, queue, listener), hal::kNoError);
}

// A failed read is recorded as a test failure but does not stop the caller, which then gets
// whatever is in id, initially 0.
hal::ObjectID defaultDevice(hal::PropertySelector selector) {
    hal::ObjectID id = 0;
    EXPECT_EQ(hal::getPropertyValue(hal::kSystemObject, {selector}, id), hal::kNoError);
    return id;
}

TEST_F(PipeWireCatalogue, DefaultDevicesComeFromTheMetadataAndCanBeSet) {
    const AudioDeviceID headphones = DeviceFinder::translateUIDToDevice("wexlo-test-headphones");
    const AudioDeviceID speaker = DeviceFinder::translateUIDToDevice("WexloSpeaker_UID");
    EXPECT_EQ(defaultDevice(hal::kPropertyDefaultInputDevice), DeviceFinder::translateUIDToDevice("wexlo-test-mic"));
    EXPECT_EQ(defaultDevice(hal::kPropertyDefaultOutputDevice), headphones)
        << "the virtual devices' low priority keeps WirePlumber on the hardware";

    const hal::PropertyAddress output{hal::kPropertyDefaultOutputDevice};
    // The write returns at once; the session manager makes it effective a moment later.
    ASSERT_EQ(hal::setPropertyValue(hal::kSystemObject, output, speaker), hal::kNoError);
    EXPECT_TRUE(eventually([&] { return defaultDevice(hal::kPropertyDefaultOutputDevice) == speaker; }));
    // Puts the hardware back as default; the visibility test below also expects the headphones
    // there.
    ASSERT_EQ(hal::setPropertyValue(hal::kSystemObject, output, headphones), hal::kNoError);
    EXPECT_TRUE(eventually([&] { return defaultDevice(hal::kPropertyDefaultOutputDevice) == headphones; }));

    // Not a default: App IO (hidden), an input device as output, an unknown ID.
    EXPECT_EQ(hal::setPropertyValue(hal::kSystemObject, output, DeviceFinder::translateUIDToDevice("WexloAppIO_UID")),
              hal::kIllegalOperationError);
    // The refusal comes back from the write itself, so no polling is needed. A known device that
    // cannot be the default gives kIllegalOperationError, an ID that belongs to no device gives
    // kBadDeviceError.
    EXPECT_EQ(hal::setPropertyValue(hal::kSystemObject, output, DeviceFinder::translateUIDToDevice("wexlo-test-mic")),
              hal::kIllegalOperationError);
    EXPECT_EQ(hal::setPropertyValue(hal::kSystemObject, output, hal::ObjectID{999999}), hal::kBadDeviceError);
}

// A failed read gives 0xFFFFFFFF, which matches neither the 0 nor the 1 that the tests compare
// with, so an error cannot pass as "not running".
uint32_t readUInt(hal::ObjectID object, hal::PropertySelector selector) {
    uint32_t value = 0;
    return hal::getPropertyValue(object, {selector}, value) == hal::kNoError ? value : 0xFFFFFFFFu;
}

// The process object of `pid`, or 0.
hal::ObjectID processOf(pid_t pid) {
    std::vector<hal::ObjectID> processes;
    if (hal::getPropertyArray(hal::kSystemObject, {hal::kPropertyProcessObjectList}, processes) != hal::kNoError) {
        return 0;
    }
    for (hal::ObjectID process : processes) {
        int32_t found = 0;
        // A process can end between the listing and this read; the read then fails and the entry
        // is skipped.
        if (hal::getPropertyValue(process, {hal::kPropertyProcessPID}, found) == hal::kNoError && found == pid) {
            return process;
        }
    }
    return 0;
}

// The read status is dropped, as callers poll with processes that may not exist yet and judge only
// the returned list.
std::vector<hal::ObjectID> processDevices(hal::ObjectID process, hal::PropertyScope scope) {
    std::vector<hal::ObjectID> devices;
    hal::getPropertyArray(process, {hal::kPropertyProcessDevices, scope}, devices);
    return devices;
}

bool contains(const std::vector<hal::ObjectID>& ids, hal::ObjectID id) {
    return std::find(ids.begin(), ids.end(), id) != ids.end();
}

std::string longTone() {
    const std::string path = ::testing::TempDir() + "/wexlo-tone-30s.wav";
    // The file is made once and reused by later calls. Its 30 seconds keep a player's stream alive
    // well past the checks made on it.
    if (!std::filesystem::exists(path)) {
        EXPECT_EQ(testing::shell("sox -n -r 48000 -c 1 -b 16 '" + path + "' synth 30 sine 440 vol 0.3"), 0);
    }
    return path;
}

TEST_F(PipeWireCatalogue, ABackendStartedBeforeItsServerJoinsItOnceItAppears) {
    // A socket name with no server behind it yet; the server then appears under that name.
    const std::string runtime = testing::readFileLine(testing::pipewireSession() + "/runtime");
    const std::string later = runtime + "/pipewire-later";
    ::unlink(later.c_str());
    ::setenv("PIPEWIRE_REMOTE", "pipewire-later", 1);
    // PIPEWIRE_REMOTE belongs to the whole process and is consulted on connecting, so it is
    // switched just around each connect call and then set back to pipewire-0.
    std::string error;
    auto waiting = hal::PipeWireBackend::connectWhenAvailable(error);
    ::setenv("PIPEWIRE_REMOTE", "pipewire-0", 1);
    // Waiting is not a failure: the backend object exists and is merely unconnected, while error
    // still names the socket path that was tried.
    ASSERT_NE(waiting, nullptr) << error;
    EXPECT_FALSE(waiting->connected());
    EXPECT_NE(error.find(later), std::string::npos) << error;
    std::string refused;
    ::setenv("PIPEWIRE_REMOTE", "pipewire-later", 1);
    EXPECT_EQ(hal::PipeWireBackend::connect(refused), nullptr) << "connect alone does not wait";
    ::setenv("PIPEWIRE_REMOTE", "pipewire-0", 1);

    // The symlink plays the part of the server appearing: the awaited name now leads to the socket
    // of the server that is already running.
    ASSERT_EQ(::symlink((runtime + "/pipewire-0").c_str(), later.c_str()), 0);
    EXPECT_TRUE(eventually([&] { return waiting->connected(); }, std::chrono::milliseconds(5000)));
    // Its devices are there: read through the waiting backend itself.
    hal::ScopedBackend scoped(waiting);
    EXPECT_TRUE(eventually([] { return DeviceFinder::translateUIDToDevice("WexloMic_UID") != hal::kUnknownObject; }));
    ::unlink(later.c_str());
}

class PipeWireProcesses : public PipeWireSuite {};

TEST_F(PipeWireProcesses, OnlyOtherClientsStreamsMakeTheSpeakerRunAndShowAsProcesses) {
    const AudioDeviceID speaker = DeviceFinder::translateUIDToDevice("WexloSpeaker_UID");
    // Our own receive route reads the speaker's monitor: that is not "running somewhere".
    RecvPipelineConfig config;
    config.output = "wexlo-test-headphones";
    config.engine = EngineKind::passthrough;
    RecvPipeline route(config);
    route.start();
    // There is no event to wait for when nothing should change, so the route gets half a second to
    // set up its streams before the speaker is read.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(readUInt(speaker, hal::kPropertyDeviceIsRunningSomewhere), 0u);
    EXPECT_EQ(processOf(getpid()), 0u) << "this process is never a process object";

    {
        // The player lives only in this block; its end at the closing brace is what must bring the
        // speaker back to not running.
        testing::ChildProcess player({"pw-play", "--target", "WexloSpeaker_UID", longTone()});
        ASSERT_TRUE(eventually([&] { return readUInt(speaker, hal::kPropertyDeviceIsRunningSomewhere) == 1u; }));
        hal::ObjectID process = 0;
        // The assignment inside the condition keeps the ID that ended the wait for the checks that
        // follow.
        ASSERT_TRUE(eventually([&] { return (process = processOf(player.pid())) != 0; }));
        EXPECT_TRUE(eventually([&] { return contains(processDevices(process, hal::kScopeOutput), speaker); }));
        EXPECT_TRUE(processDevices(process, hal::kScopeInput).empty());
        EXPECT_EQ(readUInt(process, hal::kPropertyProcessIsRunningOutput), 1u);
        EXPECT_EQ(readUInt(process, hal::kPropertyProcessIsRunningInput), 0u);
    }
    EXPECT_TRUE(eventually([&] { return readUInt(speaker, hal::kPropertyDeviceIsRunningSomewhere) == 0u; }));
    route.stop();
}

TEST_F(PipeWireProcesses, VisibilityBlinkBringsARecorderAndAPlayerBackOntoTheVirtualDevices) {
    testing::ChildProcess recorder(
        {"pw-record", "--target", "WexloMic_UID", ::testing::TempDir() + "/wexlo-blink-recording.wav"});
    testing::ChildProcess player({"pw-play", "--target", "WexloSpeaker_UID", longTone()});
    // Looks up devices and processes afresh on each poll, since hiding and showing gives the
    // devices new IDs and a saved one would never match again.
    auto onOurDevices = [&] {
        const hal::ObjectID mic = DeviceFinder::translateUIDToDevice("WexloMic_UID");
        const hal::ObjectID speaker = DeviceFinder::translateUIDToDevice("WexloSpeaker_UID");
        return mic != 0 && speaker != 0 && contains(processDevices(processOf(recorder.pid()), hal::kScopeInput), mic) &&
               contains(processDevices(processOf(player.pid()), hal::kScopeOutput), speaker);
    };
    ASSERT_TRUE(eventually(onOurDevices));
    const AudioDeviceID micBefore = DeviceFinder::translateUIDToDevice("WexloMic_UID");

    WexloDeviceVisibility::setVisible(false);
    // setVisible returns only once the change is done, so the reads after it need no polling,
    // unlike those after request below.
    EXPECT_EQ(DeviceFinder::translateUIDToDevice("WexloMic_UID"), 0u);
    EXPECT_EQ(DeviceFinder::translateUIDToDevice("WexloSpeaker_UID"), 0u);
    EXPECT_TRUE(VirtualAppIO::isResolvable()) << "App IO stays while the public devices are hidden";
    WexloDeviceVisibility::setVisible(true);

    const auto devices = DeviceFinder::allDevices();
    const auto mic = find(devices, "WexloMic_UID");
    ASSERT_TRUE(mic);
    EXPECT_NE(mic->id, micBefore) << "applications see a new device and re-open it";
    EXPECT_EQ(mic->name, "Wexlo Mic");
    EXPECT_EQ(mic->inputChannels, 2);
    const auto speaker = find(devices, "WexloSpeaker_UID");
    ASSERT_TRUE(speaker);
    EXPECT_EQ(speaker->outputChannels, 2);
    EXPECT_TRUE(eventually(onOurDevices)) << "both streams are back on the re-created nodes";
    // The blink must not move the default output to the speaker that has just reappeared.
    EXPECT_EQ(defaultDevice(hal::kPropertyDefaultOutputDevice),
              DeviceFinder::translateUIDToDevice("wexlo-test-headphones"));
}

// Asking returns at once; a change asked for before the previous one completed still ends in
// the one asked for last, and the plug-in reads it only then.
TEST_F(PipeWireProcesses, OverlappingVisibilityChangesEndInTheLastOneAsked) {
    using Progress = WexloDeviceVisibility::Progress;
    // Both devices must agree: with the mic present and the speaker absent, this is false for
    // visible and for hidden alike, so a half-finished change satisfies neither.
    const auto shownAs = [](bool visible) {
        const bool mic = DeviceFinder::translateUIDToDevice("WexloMic_UID") != 0;
        const bool speaker = DeviceFinder::translateUIDToDevice("WexloSpeaker_UID") != 0;
        return visible ? mic && speaker : !mic && !speaker;
    };
    const AudioDeviceID micBefore = DeviceFinder::translateUIDToDevice("WexloMic_UID");
    ASSERT_NE(micBefore, 0u);

    WexloDeviceVisibility::request(false);
    WexloDeviceVisibility::request(true);  // the old nodes may still be there
    ASSERT_TRUE(eventually([] { return WexloDeviceVisibility::progress(true) == Progress::complete; }));
    // A new ID proves that the hide was carried out and not simply cancelled by the show that
    // followed it.
    EXPECT_NE(DeviceFinder::translateUIDToDevice("WexloMic_UID"), micBefore) << "shown again as new nodes";
    // Gives a late removal from the first request time to do damage before the devices are checked
    // again.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_TRUE(shownAs(true)) << "nothing removed them afterwards";

    // The second half starts from a completed hide, so the overlap now lies between creating nodes
    // and removing them.
    WexloDeviceVisibility::setVisible(false);
    WexloDeviceVisibility::request(true);
    WexloDeviceVisibility::request(false);  // the new nodes may not have arrived yet
    ASSERT_TRUE(eventually([] { return WexloDeviceVisibility::progress(false) == Progress::complete; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_TRUE(shownAs(false)) << "nodes that arrived late went as well";

    // Leaves the devices shown again after the hide above.
    WexloDeviceVisibility::setVisible(true);
    EXPECT_TRUE(shownAs(true));
}

// A server whose driver fragment did not load (or was never installed): a second private server,
// started without it.
TEST(PipeWireWithoutDriver, RoutesNameTheMissingAppIOAndVisibilityFindsNoDriver) {
    const std::string tools = std::string(WEXLO_SOURCE_ROOT) + "/scripts/pipewire-session";
    const std::string session = ::testing::TempDir() + "/wexlo-no-driver-session";
    // Kept so that the process can go back to this session at the end.
    const std::string original = testing::pipewireSession();
    ASSERT_EQ(testing::shell(tools + " start '" + session + "' --no-driver >/dev/null"), 0);
    ASSERT_TRUE(testing::enterPipeWireSession(session));
    std::string error;
    auto backend = hal::PipeWireBackend::connect(error);
    ASSERT_NE(backend, nullptr) << error;
    {
        // The block ends the installation of this backend before the backend is released and its
        // server stopped.
        hal::ScopedBackend installed(backend);
        EXPECT_FALSE(VirtualAppIO::isResolvable());
        SendPipelineConfig send;
        send.input = "wexlo-test-mic";
        try {
            // The constructor already looks for App IO, so the route fails before start is called.
            // Another exception type would not be caught here and would fail the test.
            SendPipeline pipeline(send);
            ADD_FAILURE() << "a send route without App IO";
        } catch (const PipelineError& e) {
            EXPECT_EQ(std::string(e.what()),
                      "Virtual device (UID WexloAppIO_UID) was not found. The Wexlo driver is not installed or is "
                      "outdated and does not include \"Wexlo App IO\". Reinstall the driver with "
                      "scripts/install_driver.sh (or \"Reinstall Driver\" in the menu).");
        }
        RecvPipelineConfig recv;
        recv.output = "wexlo-test-headphones";
        EXPECT_THROW(RecvPipeline pipeline(recv), RecvPipelineError);
        EXPECT_THROW(WexloDeviceVisibility::setVisible(true), DeviceError);
    }
    // Order matters: the backend goes first, then the server it was connected to, and finally the
    // environment returns to the original session.
    backend.reset();
    testing::shell(tools + " stop '" + session + "'");
    testing::enterPipeWireSession(original);
}

TEST(PipeWireUnreachable, ConnectingWithoutAServerGivesOneLineAndNoBackend) {
    const std::string empty = ::testing::TempDir() + "/no-pipewire-here";
    std::filesystem::create_directories(empty);
    const char* saved = std::getenv("PIPEWIRE_RUNTIME_DIR");
    // Copied because a later setenv may invalidate the pointer from getenv. The pointer itself is
    // then tested only for null, which tells an unset variable from an empty one.
    const std::string restore = saved ? saved : "";
    setenv("PIPEWIRE_RUNTIME_DIR", empty.c_str(), 1);
    std::string error;
    auto backend = hal::PipeWireBackend::connect(error);
    if (saved)
        setenv("PIPEWIRE_RUNTIME_DIR", restore.c_str(), 1);
    else
        unsetenv("PIPEWIRE_RUNTIME_DIR");
    EXPECT_EQ(backend, nullptr);
    EXPECT_NE(error.find("no PipeWire server reachable at " + empty), std::string::npos) << error;
    // The error has to fit on one line, so a line break anywhere in it is a failure.
    EXPECT_EQ(error.find('\n'), std::string::npos);
}

}  // namespace
}  // namespace wexlo
