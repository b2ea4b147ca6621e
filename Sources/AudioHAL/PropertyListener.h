#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "AudioHAL/PropertyAddress.h"

namespace wexlo::hal {

// Called on the registration's queue with the addresses that changed.
using PropertyListenerBlock = std::function<void(const std::vector<PropertyAddress>& changed)>;

// A listener's identity is this pointer: removal must pass the same one that was added.
using PropertyListener = std::shared_ptr<const PropertyListenerBlock>;

inline PropertyListener makePropertyListener(PropertyListenerBlock block) {
    return std::make_shared<const PropertyListenerBlock>(std::move(block));
}

}  // namespace wexlo::hal
