#include "AudioHAL/AudioObject.h"

#include <mutex>

namespace wexlo::hal {

namespace {
std::mutex backendMutex;
std::shared_ptr<Backend> installed;
}  // namespace

std::shared_ptr<Backend> installBackend(std::shared_ptr<Backend> backend) {
    std::lock_guard lock(backendMutex);
    std::swap(installed, backend);
    return backend;
}

std::shared_ptr<Backend> currentBackend() {
    std::lock_guard lock(backendMutex);
    return installed;
}

bool hasProperty(ObjectID object, const PropertyAddress& address) {
    auto backend = currentBackend();
    return backend && backend->hasProperty(object, address);
}

Status isPropertySettable(ObjectID object, const PropertyAddress& address, bool& settable) {
    auto backend = currentBackend();
    return backend ? backend->isPropertySettable(object, address, settable) : kNotRunningError;
}

Status getPropertyDataSize(ObjectID object, const PropertyAddress& address, uint32_t qualifierSize,
                           const void* qualifier, uint32_t& dataSize) {
    auto backend = currentBackend();
    return backend ? backend->getPropertyDataSize(object, address, qualifierSize, qualifier, dataSize)
                   : kNotRunningError;
}

Status getPropertyData(ObjectID object, const PropertyAddress& address, uint32_t qualifierSize, const void* qualifier,
                       uint32_t& ioDataSize, void* data) {
    auto backend = currentBackend();
    return backend ? backend->getPropertyData(object, address, qualifierSize, qualifier, ioDataSize, data)
                   : kNotRunningError;
}

Status setPropertyData(ObjectID object, const PropertyAddress& address, uint32_t qualifierSize, const void* qualifier,
                       uint32_t dataSize, const void* data) {
    auto backend = currentBackend();
    return backend ? backend->setPropertyData(object, address, qualifierSize, qualifier, dataSize, data)
                   : kNotRunningError;
}

Status addPropertyListener(ObjectID object, const PropertyAddress& address, std::shared_ptr<DispatchQueue> queue,
                           PropertyListener listener) {
    auto backend = currentBackend();
    return backend ? backend->addPropertyListener(object, address, std::move(queue), std::move(listener))
                   : kNotRunningError;
}

Status removePropertyListener(ObjectID object, const PropertyAddress& address,
                              const std::shared_ptr<DispatchQueue>& queue, const PropertyListener& listener) {
    auto backend = currentBackend();
    return backend ? backend->removePropertyListener(object, address, queue, listener) : kNotRunningError;
}

}  // namespace wexlo::hal
