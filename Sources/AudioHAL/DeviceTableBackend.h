#pragma once

#include <functional>
#include <memory>
#include <string>

#include "AudioHAL/Backend.h"
#include "AudioHAL/DeviceTable.h"
#include "AudioHAL/ListenerRegistry.h"

namespace wexlo::hal {

// A backend that describes itself in a DeviceTable answers the property API's reads and listener
// registrations the same way whatever the audio system beneath: from the table, so that every
// backend reads alike. What stays its own is how it keeps its table, what a write does, and IO.
class DeviceTableBackend : public Backend {
public:
    bool hasProperty(ObjectID object, const PropertyAddress& address) final;
    Status isPropertySettable(ObjectID object, const PropertyAddress& address, bool& settable) final;
    Status getPropertyDataSize(ObjectID object, const PropertyAddress& address, uint32_t qualifierSize,
                               const void* qualifier, uint32_t& dataSize) final;
    Status getPropertyData(ObjectID object, const PropertyAddress& address, uint32_t qualifierSize,
                           const void* qualifier, uint32_t& ioDataSize, void* data) final;
    Status addPropertyListener(ObjectID object, const PropertyAddress& address, std::shared_ptr<DispatchQueue> queue,
                               PropertyListener listener) final;
    Status removePropertyListener(ObjectID object, const PropertyAddress& address,
                                  const std::shared_ptr<DispatchQueue>& queue, const PropertyListener& listener) final;

protected:
    // Runs `read` on the table as it is now, held still for the length of the call.
    virtual Status readTable(const std::function<Status(const DeviceTable&)>& read) = 0;
    // What a read of the property's value or size fails with beyond the table; runs inside readTable.
    virtual Status readFault(ObjectID object, const PropertyAddress& address);
    // Whether a listener may be registered on `object` for `address`.
    virtual Status admitListener(ObjectID object, const PropertyAddress& address) = 0;
    virtual ListenerRegistry& listenerRegistry() = 0;

private:
    Status readValue(const DeviceTable& table, ObjectID object, const PropertyAddress& address, uint32_t qualifierSize,
                     const void* qualifier, std::string& bytes, uint32_t& elementSize);
};

}  // namespace wexlo::hal
