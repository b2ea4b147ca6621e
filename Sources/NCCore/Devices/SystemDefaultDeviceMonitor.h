#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "AudioHAL/PropertyAddress.h"
#include "AudioHAL/PropertyListener.h"
#include "NCCore/Devices/SystemDefaultWatching.h"
#include "NCCore/Support/SerialQueue.h"

namespace wexlo {

// Calls `onChange` whenever the system default device of one side or the device list changes,
// without saying what changed: the owner reads the default again itself. Listeners, and so
// `onChange`, run on the private queue "wexlo-pipe.system-default".
//
// A stopped monitor stays stopped. start and stop may be called from any thread, and the
// monitor may be dropped from any thread, `onChange` included.
class SystemDefaultDeviceMonitor final : public SystemDefaultWatching {
public:
    enum class Side { input, output };

    using ChangeHandler = std::function<void()>;
    // How route controllers make their watches and read the default, so tests can substitute.
    using Factory = std::function<std::unique_ptr<SystemDefaultWatching>(Side side, ChangeHandler onChange)>;
    using DefaultUIDReader = std::function<std::optional<std::string>(Side side)>;

    static constexpr const char* queueLabel = "wexlo-pipe.system-default";

    SystemDefaultDeviceMonitor(Side side, ChangeHandler onChange);
    ~SystemDefaultDeviceMonitor() override;
    SystemDefaultDeviceMonitor(const SystemDefaultDeviceMonitor&) = delete;
    SystemDefaultDeviceMonitor& operator=(const SystemDefaultDeviceMonitor&) = delete;

    // Installs the two listeners. Does nothing when already started or once stopped.
    void start() override;
    // No `onChange` begins after this returns. Removes exactly the listeners start installed.
    void stop() override;

    Side side() const { return side_; }

    // The UID of the current default device of `side`; none when there is no default or it
    // cannot be read. Any thread except realtime ones.
    static std::optional<std::string> currentDefaultUID(Side side);
    static Factory factory();

private:
    struct State;

    const Side side_;
    std::shared_ptr<State> state_;  // listeners hold it weakly
    std::shared_ptr<SerialQueue> queue_;
    // Touched on the queue only.
    std::vector<std::pair<hal::PropertyAddress, hal::PropertyListener>> registrations_;
};

}  // namespace wexlo
