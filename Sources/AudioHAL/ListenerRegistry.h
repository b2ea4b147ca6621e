#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "AudioHAL/DispatchQueue.h"
#include "AudioHAL/PropertyListener.h"
#include "AudioHAL/Status.h"

namespace wexlo::hal {

// Listener bookkeeping a backend can share: registrations keyed by (object, address, queue,
// listener) and delivery of changes onto each registration's queue.
class ListenerRegistry {
public:
    Status add(ObjectID object, const PropertyAddress& address, std::shared_ptr<DispatchQueue> queue,
               PropertyListener listener);
    // kIllegalOperationError when no such registration exists.
    Status remove(ObjectID object, const PropertyAddress& address, const std::shared_ptr<DispatchQueue>& queue,
                  const PropertyListener& listener);
    // Queues one call per matching registration with the matching subset of `changed`.
    void notify(ObjectID object, const std::vector<PropertyAddress>& changed);
    // Registrations currently held for `object` (every object when kUnknownObject).
    size_t count(ObjectID object = kUnknownObject) const;

private:
    struct Registration {
        ObjectID object;
        PropertyAddress address;
        std::shared_ptr<DispatchQueue> queue;
        PropertyListener listener;
        std::atomic<bool> active{true};
    };

    mutable std::mutex mutex_;
    std::vector<std::shared_ptr<Registration>> registrations_;
};

}  // namespace wexlo::hal
