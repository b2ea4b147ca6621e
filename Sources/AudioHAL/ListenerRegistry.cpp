/*
 * Keeps property listeners and hands changes to the queues they were registered with. One mutex
 * guards the list. A registration is shared between the list and the deliveries queued for it, so
 * it outlives its removal while one is still waiting. notify selects the matches under the lock;
 * the listener runs later on its queue, where an atomic flag decides whether it is still wanted.
 */
#include "AudioHAL/ListenerRegistry.h"

#include <algorithm>

namespace wexlo::hal {

Status ListenerRegistry::add(ObjectID object, const PropertyAddress& address, std::shared_ptr<DispatchQueue> queue,
                             PropertyListener listener) {
    if (!queue || !listener) {
        return kParameterError;
    }
    auto registration = std::make_shared<Registration>();
    registration->object = object;
    registration->address = address;
    registration->queue = std::move(queue);
    registration->listener = std::move(listener);
    std::lock_guard lock(mutex_);
    registrations_.push_back(std::move(registration));
    return kNoError;
}

Status ListenerRegistry::remove(ObjectID object, const PropertyAddress& address,
                                const std::shared_ptr<DispatchQueue>& queue, const PropertyListener& listener) {
    // Declared outside the locked block so that, if this is the last reference, the queue and
    // listener it holds are released after the mutex.
    std::shared_ptr<Registration> removed;
    {
        std::lock_guard lock(mutex_);
        // The queue is matched by identity. Adding the same listener twice makes two entries and
        // one call takes out the first, so each add needs its own remove.
        auto it = std::find_if(registrations_.begin(), registrations_.end(), [&](const auto& r) {
            return r->object == object && r->address == address && r->queue == queue && r->listener == listener;
        });
        if (it == registrations_.end()) {
            return kIllegalOperationError;
        }
        removed = std::move(*it);
        registrations_.erase(it);
        // Deliveries already queued check this flag and drop themselves.
        removed->active.store(false, std::memory_order_release);
    }
    return kNoError;
}

void ListenerRegistry::notify(ObjectID object, const std::vector<PropertyAddress>& changed) {
    std::lock_guard lock(mutex_);
    for (const auto& registration : registrations_) {
        if (registration->object != object) {
            continue;
        }
        std::vector<PropertyAddress> matching;
        for (const auto& address : changed) {
            if (addressMatches(registration->address, address)) {
                matching.push_back(address);
            }
        }
        if (matching.empty()) {
            continue;
        }
        // The queue may call back into the registry (a listener removing itself): it only
        // queues here, it never runs the listener under our lock.
        registration->queue->async([registration, matching = std::move(matching)] {
            // A listener already past this check runs to its end even if it is removed meanwhile;
            // remove does not wait for it.
            if (registration->active.load(std::memory_order_acquire)) {
                (*registration->listener)(matching);
            }
        });
    }
}

size_t ListenerRegistry::count(ObjectID object) const {
    std::lock_guard lock(mutex_);
    if (object == kUnknownObject) {
        return registrations_.size();
    }
    return static_cast<size_t>(std::count_if(registrations_.begin(), registrations_.end(),
                                             [&](const auto& r) { return r->object == object; }));
}

}  // namespace wexlo::hal
