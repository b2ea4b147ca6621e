#include "NCCore/Devices/WexloDeviceVisibility.h"

#include <string>
#include <thread>

#include "AudioHAL/PropertyAccess.h"
#include "AudioHAL/Selectors.h"
#include "NCCore/Devices/DeviceError.h"
#include "NCCore/Devices/DeviceFinder.h"
#include "NCCore/Devices/VirtualMic.h"
#include "NCCore/Devices/VirtualSpeaker.h"

namespace wexlo {

namespace {

hal::ObjectID plugInObject(hal::Status& status) {
    const std::string bundleID(WexloDeviceVisibility::driverBundleID);
    hal::ObjectID plugIn = hal::kUnknownObject;
    status = hal::getPropertyValue(hal::kSystemObject, {hal::kPropertyTranslateBundleIDToPlugIn}, plugIn, bundleID);
    return plugIn;
}

}  // namespace

void WexloDeviceVisibility::request(bool visible) {
    const std::string bundleID(driverBundleID);
    hal::Status status = hal::kNoError;
    const hal::ObjectID plugIn = plugInObject(status);
    if (status != hal::kNoError) {
        throw DeviceError::osStatus("translating driver bundle ID \"" + bundleID + "\"", status);
    }
    if (plugIn == hal::kUnknownObject) {
        throw DeviceError::notFound(bundleID, {});
    }
    if (hal::Status status =
            hal::setPropertyString(plugIn, {hal::kPropertyWexloVisibility}, visible ? "visible" : "hidden");
        status != hal::kNoError) {
        throw DeviceError::osStatus("setting Wexlo device visibility (old driver without 'wvis'? reinstall it)",
                                    status);
    }
}

WexloDeviceVisibility::Progress WexloDeviceVisibility::progress(bool visible) noexcept {
    bool mic = false, speaker = false;
    try {
        mic = DeviceFinder::translateUIDToDevice(std::string(VirtualMic::preferredUID)) != 0;
        speaker = DeviceFinder::translateUIDToDevice(std::string(VirtualSpeaker::preferredUID)) != 0;
    } catch (const DeviceError&) {
        return Progress::pending;  // the system cannot be asked now; the limit ends the wait
    }
    if (visible ? !(mic && speaker) : (mic || speaker)) {
        return Progress::pending;
    }
    hal::Status status = hal::kNoError;
    const hal::ObjectID plugIn = plugInObject(status);
    std::string reported;
    if (status != hal::kNoError || plugIn == hal::kUnknownObject ||
        hal::getPropertyString(plugIn, {hal::kPropertyWexloVisibility}, reported) != hal::kNoError) {
        return Progress::complete;  // nothing more to wait for that can be seen
    }
    return reported == (visible ? "visible" : "hidden") ? Progress::complete : Progress::reached;
}

void WexloDeviceVisibility::setVisible(bool visible) {
    using Clock = std::chrono::steady_clock;
    constexpr auto poll = std::chrono::milliseconds(10);
    request(visible);
    const auto start = Clock::now();
    while (progress(visible) == Progress::pending) {
        if (Clock::now() - start > devicesLimit) {
            throw DeviceError::osStatus(
                visible ? "waiting for the Wexlo devices to appear" : "waiting for the Wexlo devices to go",
                hal::kUnspecifiedError);
        }
        std::this_thread::sleep_for(poll);
    }
    const auto reached = Clock::now();
    while (progress(visible) != Progress::complete && Clock::now() - reached <= streamsLimit) {
        std::this_thread::sleep_for(poll);
    }
}

}  // namespace wexlo
