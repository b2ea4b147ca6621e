#include "NCBarKit/Routes/RouteDefaults.h"

#include "NCBarKit/Logging/DiagnosticLog.h"
#include "NCBarKit/MainThread/QtMainQueue.h"
#include "NCBarKit/MainThread/QtScheduler.h"
#include "NCBarKit/Routes/RecoveryBackoff.h"
#include "NCCore/Devices/DeviceArrivalMonitor.h"
#include "NCCore/Devices/DeviceError.h"
#include "NCCore/Devices/DeviceFinder.h"
#include "NCCore/Devices/SystemDefaultDeviceMonitor.h"
#include "NCCore/Devices/VirtualAppIO.h"

namespace wexlo {

RouteDependencies<RoutePipelineRequest> RouteDefaults::common(std::shared_ptr<SettingsStore> defaults, Side side) {
    const auto capability =
        side == Side::input ? DeviceArrivalMonitor::Capability::input : DeviceArrivalMonitor::Capability::output;
    const auto defaultSide =
        side == Side::input ? SystemDefaultDeviceMonitor::Side::input : SystemDefaultDeviceMonitor::Side::output;

    RouteDependencies<RoutePipelineRequest> dependencies;
    dependencies.defaults = std::move(defaults);
    dependencies.deviceProvider = [] {
        try {
            return DeviceFinder::allDevices();
        } catch (const DeviceError&) {
            return std::vector<AudioDeviceInfo>{};
        }
    };
    dependencies.arrivalFactory = [capability](const std::string& uid, std::function<void()> onArrival) {
        return std::unique_ptr<ArrivalWatching>(
            std::make_unique<DeviceArrivalMonitor>(uid, capability, std::move(onArrival)));
    };
    dependencies.disappearanceConfirmed = &DeviceFinder::confirmDisappearance;
    dependencies.absenceConfirmed = &DeviceFinder::confirmAbsence;
    dependencies.virtualDevicesPresent = [] { return VirtualAppIO::isResolvable(); };
    dependencies.systemDefaultProvider = [defaultSide] {
        return SystemDefaultDeviceMonitor::currentDefaultUID(defaultSide);
    };
    dependencies.systemDefaultMonitorFactory = [defaultSide](std::function<void()> onChange) {
        return std::unique_ptr<SystemDefaultWatching>(
            std::make_unique<SystemDefaultDeviceMonitor>(defaultSide, std::move(onChange)));
    };
    dependencies.recoveryBackoffs = RecoveryBackoff::defaultTable();
    dependencies.settlingPeriod = RecoveryBackoff::defaultSettlingPeriod;
    dependencies.scheduler = mainScheduler();
    dependencies.recoverySleep = sleepOn(dependencies.scheduler);
    dependencies.recoveryJitter = RecoveryBackoff::uniformJitter();
    dependencies.diagnosticLog = side == Side::input ? sendDiagnosticLog() : recvDiagnosticLog();
    dependencies.mainQueue = mainQueue();
    return dependencies;
}

std::shared_ptr<Scheduler> RouteDefaults::mainScheduler() {
    // Never destroyed: its Qt timer must not outlive the event loop's teardown in a destructor.
    static auto* scheduler = new std::shared_ptr<Scheduler>(std::make_shared<QtScheduler>());
    return *scheduler;
}

std::shared_ptr<hal::DispatchQueue> RouteDefaults::mainQueue() {
    static auto* queue = new std::shared_ptr<hal::DispatchQueue>(std::make_shared<QtMainQueue>());
    return *queue;
}

RouteCollaborators::RecoverySleep RouteDefaults::sleepOn(std::shared_ptr<Scheduler> scheduler) {
    return [scheduler](double seconds, std::function<void()> then) {
        return scheduler->after(Scheduler::seconds(seconds), std::move(then));
    };
}

}  // namespace wexlo
