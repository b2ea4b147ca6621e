#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "NCCore/Devices/ArrivalWatching.h"
#include "NCCore/Devices/AudioDeviceInfo.h"
#include "NCCore/Support/SerialQueue.h"

namespace wexlo {

// Waits for the device with one UID and calls `onArrival` each time it finds it present and
// ready to be opened: at once when a device-list or per-device notification says so, otherwise
// on polls (every absent interval while the device is missing or ready, every pending interval
// while it is present but not ready). Every check and listener runs on the private queue
// "wexlo-pipe.device-arrival", and so does `onArrival`; the owner moves it where it needs it.
//
// A stopped monitor stays stopped. start and stop may be called from any thread, and the
// monitor may be dropped from any thread, `onArrival` included. stop waits for a running
// `onArrival`, which therefore must not wait for a thread that may be stopping the monitor.
class DeviceArrivalMonitor final : public ArrivalWatching {
public:
    enum class Capability { input, output };

    // The supplied functions run on the monitor's queue and must not throw.
    using Resolver = std::function<std::optional<AudioDeviceID>(const std::string& uid)>;
    using Readiness = std::function<bool(AudioDeviceID device)>;
    using ArrivalHandler = std::function<void()>;
    // How route controllers make their watches, so that tests can hand them fakes.
    using Factory = std::function<std::unique_ptr<ArrivalWatching>(const std::string& uid, Capability capability,
                                                                   ArrivalHandler onArrival)>;

    static constexpr const char* queueLabel = "wexlo-pipe.device-arrival";
    static constexpr std::chrono::nanoseconds defaultAbsentPollInterval = std::chrono::seconds(10);
    static constexpr std::chrono::nanoseconds defaultPendingPollInterval = std::chrono::milliseconds(500);

    // `clock` null: polls follow the steady clock; otherwise the manual one.
    DeviceArrivalMonitor(std::string preferredUID, Resolver resolve, std::chrono::nanoseconds absentPollInterval,
                         std::chrono::nanoseconds pendingPollInterval, Readiness readiness, ArrivalHandler onArrival,
                         std::shared_ptr<ManualClock> clock = nullptr);
    // The system's UID translation, the default intervals and the capability readiness test.
    DeviceArrivalMonitor(std::string preferredUID, Capability capability, ArrivalHandler onArrival);
    ~DeviceArrivalMonitor() override;
    DeviceArrivalMonitor(const DeviceArrivalMonitor&) = delete;
    DeviceArrivalMonitor& operator=(const DeviceArrivalMonitor&) = delete;

    // Installs the device-list listener and checks at once. Does nothing when already started
    // or once stopped.
    void start() override;
    // No `onArrival` begins after this returns. Removes exactly the listeners the monitor made.
    void stop() override;

    const std::string& preferredUID() const;

    // Makes monitors of the second form.
    static Factory factory();
    // The UID's device through the system's translation; any error, or 0, as none.
    static std::optional<AudioDeviceID> resolveThroughSystem(const std::string& uid);
    // The device's UID, name, channel counts and rate all read, the rate a usable one, and at
    // least one channel for `capability`.
    static bool isReady(AudioDeviceID device, Capability capability);

private:
    struct State;

    std::shared_ptr<State> state_;  // listeners and scheduled checks hold it weakly
    std::shared_ptr<SerialQueue> queue_;
};

}  // namespace wexlo
