#include "NCBarKit/Route/RouteDefaults.h"

#include "NCBarKit/Route/RecoveryBackoff.h"
#include "NCCore/Devices/DeviceError.h"
#include "NCCore/Devices/DeviceFinder.h"

namespace wexlo {

RouteDependencies<RoutePipelineRequest> RouteDefaults::common(std::shared_ptr<SettingsStore> defaults, Side side) {
    RouteDependencies<RoutePipelineRequest> dependencies;
    dependencies.defaults = std::move(defaults);
    dependencies.deviceProvider = [] {
        try {
            return DeviceFinder::allDevices();
        } catch (const DeviceError&) {
            return std::vector<AudioDeviceInfo>{};
        }
    };
    dependencies.disappearanceConfirmed = &DeviceFinder::confirmDisappearance;
    dependencies.absenceConfirmed = &DeviceFinder::confirmAbsence;
    dependencies.recoveryBackoffs = RecoveryBackoff::defaultTable();
    dependencies.settlingPeriod = RecoveryBackoff::defaultSettlingPeriod;
    dependencies.recoveryJitter = RecoveryBackoff::uniformJitter();
    (void)side;
    return dependencies;
}

}  // namespace wexlo
