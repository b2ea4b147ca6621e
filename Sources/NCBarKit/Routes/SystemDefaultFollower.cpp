/*
 * Keeps a following route on the system default device. A change report hops to the main thread
 * and ends in reconcile(), which reads the default afresh instead of trusting the report. A usable
 * new default is recorded and applied to the recovery, the idle route or the running pipeline,
 * whichever is current; an unusable one changes just the caption or status.
 */
#include "NCBarKit/Routes/SystemDefaultFollower.h"

#include <utility>

#include "NCBarKit/Routes/RouteController.h"

namespace wexlo {

bool SystemDefaultFollower::armIfNeeded() {
    if (!route_.following() || monitor_) return false;
    auto hop = route_.mainThreadHop();
    SystemDefaultFollower* self = this;
    monitor_ = route_.deps_.systemDefaultMonitorFactory([hop, self] {
        hop([self] {
            // A hopped call can still be queued when disarm() drops the monitor; this check turns
            // it into a no-op.
            if (self->monitor_) self->reconcile();
        });
    });
    // Started before the first read, so a change that follows the read is still reported.
    monitor_->start();
    reconcile();
    return true;
}

std::unique_ptr<SystemDefaultWatching> SystemDefaultFollower::watch(std::function<void()> onChange) const {
    if (!route_.deps_.systemDefaultMonitorFactory) return nullptr;
    auto hop = route_.mainThreadHop();
    return route_.deps_.systemDefaultMonitorFactory([hop, onChange = std::move(onChange)] { hop(onChange); });
}

void SystemDefaultFollower::disarm() {
    if (monitor_) {
        monitor_->stop();
        monitor_.reset();
    }
    route_.selection_.setFollowedUID(std::nullopt);
}

void SystemDefaultFollower::reconcile() {
    RouteController& route = route_;
    if (!route.following()) return;
    const auto current = route.deps_.systemDefaultProvider();
    if (RouteDeviceSelection::isUsableDefault(current)) {
        route.selection_.completePendingMigration();
        // Recording the default before applying it makes repeated reports of the same device do
        // nothing.
        if (route.followedUID() != current) {
            route.selection_.setFollowedUID(current);
            applyFollowedDefault(*current);
        }
        route.setFollowCaption(std::nullopt);
        return;
    }
    // A default that could be read but is not usable is presented as a virtual device; no value at
    // all means unreadable.
    refreshFollowCaption(false, current.has_value());
    if (!route.hasPipeline() && !route.isRecovering() && !route.preferredUID()) {
        route.setStatus(current ? route.traits_.virtualDefaultText : route.traits_.unreadableDefaultText);
    }
}

void SystemDefaultFollower::applyFollowedDefault(const std::string& uid) {
    RouteController& route = route_;
    // A recovering route is only retargeted, so the episode keeps control of when to start.
    if (route.isRecovering()) {
        route.recovery_.retarget(uid);
        return;
    }
    if (!route.hasPipeline()) {
        route.setSelectedUID(uid);
        route.startIfNeeded();
        return;
    }
    // Already on this device: a restart would interrupt the audio for nothing.
    if (route.selectedUID() == uid) return;
    // The old pipeline goes down while its own UID is still selected; start() then runs with the
    // new one.
    route.lifecycle_.tearDown();
    route.setSelectedUID(uid);
    route.lifecycle_.start();
}

void SystemDefaultFollower::refreshFollowCaption(bool observedValid, bool observedIsWexlo) {
    RouteController& route = route_;
    if (route.following() && !observedValid && route.hasPipeline() && route.selectedUID()) {
        const std::string name = route.deviceName(*route.selectedUID()).value_or(*route.selectedUID());
        const char* reason = observedIsWexlo ? "the system default is a Wexlo virtual device"
                                             : "the system default is currently unreadable";
        route.setFollowCaption("Still using \"" + name + "\" \u2014 " + reason + ".");
    } else {
        route.setFollowCaption(std::nullopt);
    }
}

}  // namespace wexlo
