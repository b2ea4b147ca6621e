/*
 * Answers the property API's reads by building each value from the table that readTable supplies,
 * so one call works on one steady state. Value and size reads share readValue, which lets a
 * subclass fail them through readFault after the table has answered; existence and settability
 * checks bypass that hook. Listener calls go to the subclass's registry, additions only once
 * admitListener agrees.
 */
#include "AudioHAL/DeviceTableBackend.h"

#include <string>
#include <string_view>

namespace wexlo::hal {

namespace {

// Only these two errors mean the property is absent; under any other status it counts as existing.
bool known(Status status) { return status != kUnknownObjectError && status != kUnknownPropertyError; }

// Whether the property exists, whatever the qualifier it might want.
Status readUnqualified(const DeviceTable& table, ObjectID object, const PropertyAddress& address) {
    std::string bytes;
    uint32_t elementSize = 0;
    // Passed by non-null pointer, so the translation selectors get past their missing-qualifier
    // check and report that they exist.
    const std::string_view empty;
    return readProperty(table, object, address, &empty, bytes, elementSize);
}

}  // namespace

Status DeviceTableBackend::readValue(const DeviceTable& table, ObjectID object, const PropertyAddress& address,
                                     uint32_t qualifierSize, const void* qualifier, std::string& bytes,
                                     uint32_t& elementSize) {
    // A null qualifier gets length 0 whatever size came with it, and is then passed on as null to
    // keep "not given" distinct from "given but empty".
    const std::string_view q(static_cast<const char*>(qualifier), qualifier ? qualifierSize : 0);
    const Status status = readProperty(table, object, address, qualifier ? &q : nullptr, bytes, elementSize);
    // The table's own error wins; the subclass is asked only about reads that succeeded.
    return status == kNoError ? readFault(object, address) : status;
}

Status DeviceTableBackend::readFault(ObjectID object, const PropertyAddress& address) {
    (void)object;
    (void)address;
    return kNoError;
}

bool DeviceTableBackend::hasProperty(ObjectID object, const PropertyAddress& address) {
    return known(readTable([&](const DeviceTable& table) { return readUnqualified(table, object, address); }));
}

Status DeviceTableBackend::isPropertySettable(ObjectID object, const PropertyAddress& address, bool& settable) {
    return readTable([&](const DeviceTable& table) {
        const Status status = readUnqualified(table, object, address);
        if (!known(status)) {
            return status;
        }
        // Reached only for an existing property; otherwise `settable` keeps the caller's value.
        settable = isSettableProperty(table, object, address);
        return kNoError;
    });
}

Status DeviceTableBackend::getPropertyDataSize(ObjectID object, const PropertyAddress& address, uint32_t qualifierSize,
                                               const void* qualifier, uint32_t& dataSize) {
    return readTable([&](const DeviceTable& table) {
        std::string bytes;
        uint32_t elementSize = 0;
        // The whole value is built just to be measured, so size and data reads fail under the same
        // conditions.
        const Status status = readValue(table, object, address, qualifierSize, qualifier, bytes, elementSize);
        if (status == kNoError) {
            dataSize = static_cast<uint32_t>(bytes.size());
        }
        return status;
    });
}

Status DeviceTableBackend::getPropertyData(ObjectID object, const PropertyAddress& address, uint32_t qualifierSize,
                                           const void* qualifier, uint32_t& ioDataSize, void* data) {
    return readTable([&](const DeviceTable& table) {
        std::string bytes;
        uint32_t elementSize = 0;
        const Status status = readValue(table, object, address, qualifierSize, qualifier, bytes, elementSize);
        if (status != kNoError) {
            return status;
        }
        return copyPropertyBytes(bytes, elementSize, ioDataSize, data);
    });
}

Status DeviceTableBackend::addPropertyListener(ObjectID object, const PropertyAddress& address,
                                               std::shared_ptr<DispatchQueue> queue, PropertyListener listener) {
    if (const Status status = admitListener(object, address); status != kNoError) {
        return status;
    }
    return listenerRegistry().add(object, address, std::move(queue), std::move(listener));
}

Status DeviceTableBackend::removePropertyListener(ObjectID object, const PropertyAddress& address,
                                                  const std::shared_ptr<DispatchQueue>& queue,
                                                  const PropertyListener& listener) {
    // Removal does not ask admitListener, so an object that no longer admits listeners does not
    // block it here.
    return listenerRegistry().remove(object, address, queue, listener);
}

}  // namespace wexlo::hal
