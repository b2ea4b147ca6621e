#include "NCCore/Devices/VirtualAppIO.h"

#include "NCCore/Devices/DeviceFinder.h"

namespace wexlo {

bool VirtualAppIO::isResolvable() {
    try {
        DeviceFinder::resolveByUID(std::string(preferredUID));
        return true;
    } catch (const DeviceError&) {
        return false;
    }
}

}  // namespace wexlo
