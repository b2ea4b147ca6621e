#pragma once

#include <vector>

#include "AudioHAL/PropertyAddress.h"
#include "AudioHAL/PropertyListener.h"
#include "NCCore/Devices/AudioDeviceInfo.h"

namespace wexlo {

// Listeners one owner put on one device: exactly the addresses whose installation succeeded,
// all with the same listener, so that they can be removed as they were added.
struct DeviceListenerRegistration {
    AudioDeviceID deviceID = 0;
    hal::PropertyListener block;
    std::vector<hal::PropertyAddress> addresses;
};

}  // namespace wexlo
