#include "NCCore/Devices/WexloDeviceVisibility.h"

#include <string>

#include "AudioHAL/PropertyAccess.h"
#include "AudioHAL/Selectors.h"
#include "NCCore/Devices/DeviceError.h"

namespace wexlo {

void WexloDeviceVisibility::setVisible(bool visible) {
    const std::string bundleID(driverBundleID);
    hal::ObjectID plugIn = hal::kUnknownObject;
    if (hal::Status status = hal::getPropertyValue(hal::kSystemObject, {hal::kPropertyTranslateBundleIDToPlugIn},
                                                   plugIn, bundleID);
        status != hal::kNoError) {
        throw DeviceError::osStatus("translating driver bundle ID \"" + bundleID + "\"", status);
    }
    if (plugIn == hal::kUnknownObject) {
        throw DeviceError::notFound(bundleID, {});
    }
    if (hal::Status status =
            hal::setPropertyString(plugIn, {hal::kPropertyWexloVisibility}, visible ? "visible" : "hidden");
        status != hal::kNoError) {
        throw DeviceError::osStatus("setting Wexlo device visibility (old driver without 'wvis'? reinstall it)", status);
    }
}

}  // namespace wexlo
