#pragma once

#include <functional>
#include <memory>
#include <string>

#include "NCCore/Devices/SystemDefaultWatching.h"

namespace wexlo {

class RouteController;

// A following route's watch on the system default and what it does when the default changes:
// moves the route (or its recovery) to the new device, or explains why it stays. Main thread.
class SystemDefaultFollower {
public:
    explicit SystemDefaultFollower(RouteController& route) : route_(route) {}
    ~SystemDefaultFollower() = default;
    SystemDefaultFollower(const SystemDefaultFollower&) = delete;
    SystemDefaultFollower& operator=(const SystemDefaultFollower&) = delete;

    // Arms the watch when the route follows and it is not armed; true when this call armed it.
    bool armIfNeeded();
    // Stops and drops the watch and forgets the followed default.
    void disarm();
    // Reads the system default and follows it when it is usable.
    void reconcile();
    // A watch for views, calling `onChange` on the main thread; none when the route cannot
    // follow. Not started.
    std::unique_ptr<SystemDefaultWatching> watch(std::function<void()> onChange) const;
    // Present exactly while following is armed.
    SystemDefaultWatching* monitor() const { return monitor_.get(); }
    // The controller's destructor.
    void stopMonitor() {
        if (monitor_) monitor_->stop();
    }

private:
    void applyFollowedDefault(const std::string& uid);
    void refreshFollowCaption(bool observedValid, bool observedIsWexlo);

    RouteController& route_;
    std::unique_ptr<SystemDefaultWatching> monitor_;
};

}  // namespace wexlo
