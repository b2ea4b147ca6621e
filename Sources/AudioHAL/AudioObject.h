#pragma once

#include <cstdint>
#include <memory>

#include "AudioHAL/Backend.h"

// The process-wide property API. Every call goes to the installed backend; with none installed
// calls fail with kNotRunningError. Callable from any non-realtime thread.
namespace wexlo::hal {

// Installs `backend` (may be null) and returns the one it replaces.
std::shared_ptr<Backend> installBackend(std::shared_ptr<Backend> backend);
std::shared_ptr<Backend> currentBackend();

bool hasProperty(ObjectID object, const PropertyAddress& address);
Status isPropertySettable(ObjectID object, const PropertyAddress& address, bool& settable);
Status getPropertyDataSize(ObjectID object, const PropertyAddress& address, uint32_t qualifierSize,
                           const void* qualifier, uint32_t& dataSize);
// `ioDataSize` holds the capacity of `data` on entry and the bytes written on return. Arrays are
// cut to the whole elements that fit; a scalar or string that does not fit is kBadPropertySizeError.
Status getPropertyData(ObjectID object, const PropertyAddress& address, uint32_t qualifierSize, const void* qualifier,
                       uint32_t& ioDataSize, void* data);
Status setPropertyData(ObjectID object, const PropertyAddress& address, uint32_t qualifierSize, const void* qualifier,
                       uint32_t dataSize, const void* data);

// Listeners are delivered on `queue`, never after their removal has returned (a delivery
// already running on the queue finishes). Removal takes the same object, address, queue and
// listener that were added; a listener may remove itself from inside its own call.
Status addPropertyListener(ObjectID object, const PropertyAddress& address, std::shared_ptr<DispatchQueue> queue,
                           PropertyListener listener);
Status removePropertyListener(ObjectID object, const PropertyAddress& address,
                              const std::shared_ptr<DispatchQueue>& queue, const PropertyListener& listener);

// Installs a backend for the life of a scope (tests) and puts the previous one back.
class ScopedBackend {
public:
    explicit ScopedBackend(std::shared_ptr<Backend> backend) : previous_(installBackend(std::move(backend))) {}
    ~ScopedBackend() { installBackend(std::move(previous_)); }
    ScopedBackend(const ScopedBackend&) = delete;
    ScopedBackend& operator=(const ScopedBackend&) = delete;

private:
    std::shared_ptr<Backend> previous_;
};

}  // namespace wexlo::hal
