#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "AudioHAL/DeviceTable.h"
#include "AudioHAL/DeviceTableBackend.h"
#include "AudioHAL/ListenerRegistry.h"
#include "AudioHAL/Simulated/InputSource.h"
#include "AudioHAL/Simulated/OutputSink.h"

namespace wexlo::hal {

struct SimulatedDeviceSpec {
    std::string uid;
    std::string name;
    uint32_t inputChannels = 0;
    uint32_t outputChannels = 0;
    double sampleRate = 48000.0;
    uint32_t bufferFrames = 480;
};

// The Wexlo driver as the simulated server loads it: "Wexlo Mic", "Wexlo Speaker" and the
// hidden duplex "Wexlo App IO" on one clock. What is played into App IO's output is recorded
// from Mic; what is played into Speaker is captured from App IO's input (one cycle later).
struct SimulatedDriverSpec {
    bool visible = true;
    double sampleRate = 48000.0;
    uint32_t bufferFrames = 480;
    uint32_t channels = 2;
    // An old driver has no 'wvis' property.
    bool supportsVisibility = true;
};

// Another process using the server (a meeting application, say), as its process object shows it.
struct SimulatedProcessSpec {
    int32_t pid = 0;
    std::string bundleID;
    std::vector<std::string> inputDeviceUIDs;   // devices it records from
    std::vector<std::string> outputDeviceUIDs;  // devices it plays to
    bool runningInput = false;
    bool runningOutput = false;
};

inline constexpr const char* kSimulatedDriverBundleID = "jp.orvane7.wexlo.driver";

// An in-process audio server. Devices run their IO cycles either on their own threads at
// their own rate on the steady clock (`realtime`), or only when a test steps them (`manual`).
// Every scripted change notifies the listeners it concerns, on their queues.
class SimulatedAudioSystem final : public DeviceTableBackend {
public:
    enum class Clocking { manual, realtime };

    static constexpr uint32_t kMinimumBufferFrames = 16;
    static constexpr uint32_t kMaximumBufferFrames = 8192;
    // Per scope; the largest interfaces have a few hundred. Every channel costs IO storage.
    static constexpr uint32_t kMaximumChannels = 256;

    explicit SimulatedAudioSystem(Clocking clocking = Clocking::manual);
    ~SimulatedAudioSystem() override;
    SimulatedAudioSystem(const SimulatedAudioSystem&) = delete;
    SimulatedAudioSystem& operator=(const SimulatedAudioSystem&) = delete;

    Clocking clocking() const { return clocking_; }

    // Backend.
    Status setPropertyData(ObjectID object, const PropertyAddress& address, uint32_t qualifierSize,
                           const void* qualifier, uint32_t dataSize, const void* data) override;
    Status deviceIOInfo(ObjectID device, DeviceIOInfo& info) override;
    Status connectIO(ObjectID device, IOClient& client, std::unique_ptr<IOConnection>& connection) override;

    // Devices. Throws std::invalid_argument for a duplicate UID, no channels or too many, a bad
    // rate or buffer size. A device that is removed and added again gets a new ID.
    ObjectID addDevice(const SimulatedDeviceSpec& spec);
    bool removeDevice(std::string_view uid);
    // The ID under which `uid` is present now (hidden devices included), 0 when absent.
    ObjectID deviceID(std::string_view uid) const;

    // Scripted changes; false when no device has `uid`. A rate change applies to the whole
    // clock the device is on (the driver's three devices share one). A script may give a device
    // a broken rate (0, negative or infinite, as devices briefly report): it then runs no IO.
    bool setNominalSampleRate(std::string_view uid, double rate);
    // False also for more than kMaximumChannels.
    bool setStreamChannels(std::string_view uid, PropertyScope scope, uint32_t channels);
    // `uid` empty: no default device.
    bool setDefaultDevice(PropertyScope scope, std::string_view uid);
    // Whether some other process runs IO on the device ('gone' is also set by started units).
    bool setRunningSomewhere(std::string_view uid, bool running);
    // Every object gets a new ID; listeners on the system object hear about the devices and
    // defaults; units bound to old IDs stop.
    void restartServer();

    void installDriver(const SimulatedDriverSpec& spec = {});
    void uninstallDriver();
    bool driverInstalled() const;
    // With a path set, restartServer() loads the driver exactly when a file-system object exists
    // there, as a real server reads its plug-in folder when it starts; nullopt: it keeps the
    // driver as it was.
    void setDriverInstallPath(std::optional<std::string> path);
    ObjectID driverPlugInID() const;  // 0 when not installed

    // Client processes. Their devices are named by UID; only present devices are reported.
    // Throws std::invalid_argument for a pid already present.
    ObjectID addProcess(const SimulatedProcessSpec& spec);
    bool removeProcess(int32_t pid);
    bool setProcessRunning(int32_t pid, bool runningInput, bool runningOutput);
    ObjectID processID(int32_t pid) const;

    // Sources feed a device's input channels (silence by default); sinks receive its output.
    bool setInputSource(std::string_view uid, std::shared_ptr<InputSource> source);
    bool setOutputSink(std::string_view uid, std::shared_ptr<OutputSink> sink);
    std::shared_ptr<OutputSink> outputSink(std::string_view uid) const;

    // Fault injection by UID (empty: the system object; the driver's bundle ID: its plug-in;
    // "process:<pid>": a process object),
    // surviving removal and restarts: reads, size queries and writes of a matching property
    // (scope kScopeWildcard: any scope) fail with `status`; kNoError clears.
    void failProperty(std::string_view uid, PropertySelector selector, PropertyScope scope, Status status);
    void failListenerRegistration(std::string_view uid, PropertySelector selector, Status status);

    // IO faults, as a server under load shows them; false when no device has `uid`. The device's
    // next `cycles` cycles run its clients without their buffers (input reads as silence, output
    // goes nowhere); or its clock lets `cycles` graph positions go by before its next cycle.
    bool loseBuffers(std::string_view uid, uint32_t cycles);
    bool skipCycles(std::string_view uid, uint32_t cycles);

    size_t listenerCount(ObjectID object = kUnknownObject) const { return listeners_.count(object); }

    // Manual clocking: runs every cycle whose end falls within the next `by` of simulated time,
    // in time order across devices, on the calling thread.
    void advance(std::chrono::nanoseconds by);
    // Manual clocking: runs `cycles` cycles of the clock that `uid` is on.
    bool runCycles(std::string_view uid, uint32_t cycles = 1);

    struct Device;
    struct Clock;

private:
    using Changes = std::vector<std::pair<ObjectID, PropertyAddress>>;
    struct FailureKey {
        std::string uid;
        PropertySelector selector;
        PropertyScope scope;
        auto operator<=>(const FailureKey&) const = default;
    };
    struct SystemState {
        std::vector<ObjectID> devices;
        ObjectID defaultInput = kUnknownObject;
        ObjectID defaultOutput = kUnknownObject;
        ObjectID plugIn = kUnknownObject;
        std::vector<ObjectID> processes;
    };
    friend class SimulatedIOConnection;

    Status readTable(const std::function<Status(const DeviceTable&)>& read) override;
    Status admitListener(ObjectID object, const PropertyAddress& address) override;
    ListenerRegistry& listenerRegistry() override;
    Status readFault(ObjectID object, const PropertyAddress& address) override;

    struct Process {
        ObjectID id;
        SimulatedProcessSpec spec;
    };
    const Process* processLocked(ObjectID id) const;
    // The name fault injection uses for an object; none for unknown objects.
    std::optional<std::string> faultKeyLocked(ObjectID object) const;
    std::shared_ptr<Device> deviceLocked(ObjectID id) const;
    std::shared_ptr<Device> deviceByUIDLocked(std::string_view uid) const;
    // Runs `change` on the device `uid` names, under the lock; false when there is none.
    template <typename F>
    bool withDevice(std::string_view uid, F&& change);
    ObjectID defaultDeviceLocked(PropertyScope scope) const;
    SystemState systemStateLocked() const;
    static void diffSystemState(const SystemState& before, const SystemState& after, Changes& changes);
    std::shared_ptr<Device> makeDeviceLocked(const SimulatedDeviceSpec& spec, const std::shared_ptr<Clock>& clock);
    void detachDeviceLocked(const std::shared_ptr<Device>& device);
    void showDriverDevicesLocked();
    void hideDriverDevicesLocked();
    void relinkDriverLocked();
    void updateRunningLocked(const std::shared_ptr<Device>& device, Changes& changes);
    DeviceTable tableLocked() const;
    Status failureLocked(ObjectID object, const PropertyAddress& address) const;
    Status readPropertyLocked(ObjectID object, const PropertyAddress& address, std::string_view qualifier,
                              std::string& bytes, uint32_t& elementSize) const;
    Status writePropertyLocked(ObjectID object, const PropertyAddress& address, std::string_view data,
                               Changes& changes);
    bool setClockRateLocked(const std::shared_ptr<Clock>& clock, double rate, Changes& changes);
    void notify(const Changes& changes);
    std::shared_ptr<Clock> makeClockLocked(double rate, uint32_t bufferFrames, const std::string& name);
    void retireClock(const std::shared_ptr<Clock>& clock);
    void disconnect(const std::shared_ptr<Device>& device, IOClient* client);

    const Clocking clocking_;
    mutable std::mutex mutex_;
    ListenerRegistry listeners_;
    ObjectID nextID_ = 2;
    std::vector<std::shared_ptr<Device>> devices_;  // present devices, in order of arrival
    std::vector<std::shared_ptr<Clock>> clocks_;
    std::vector<Process> processes_;
    // Unset: the first eligible device; empty: none; else that device while it is eligible.
    std::optional<std::string> defaultInputUID_;
    std::optional<std::string> defaultOutputUID_;
    bool driverInstalled_ = false;
    bool driverVisible_ = true;
    ObjectID plugInID_ = kUnknownObject;
    SimulatedDriverSpec driverSpec_;
    std::optional<std::string> driverInstallPath_;
    std::shared_ptr<Clock> driverClock_;
    std::shared_ptr<Device> appIO_;
    std::shared_ptr<Device> mic_;
    std::shared_ptr<Device> speaker_;
    std::map<FailureKey, Status> propertyFailures_;
    std::map<FailureKey, Status> listenerFailures_;
    std::mutex advanceMutex_;
    int64_t manualNow_ = 0;  // simulated nanoseconds, under mutex_
};

}  // namespace wexlo::hal
