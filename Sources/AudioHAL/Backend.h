#pragma once

#include <cstdint>
#include <memory>

#include "AudioHAL/DispatchQueue.h"
#include "AudioHAL/IOCallback.h"
#include "AudioHAL/PropertyAddress.h"
#include "AudioHAL/PropertyListener.h"
#include "AudioHAL/Status.h"

namespace wexlo::hal {

// What a device offers an IO unit, read when the unit is configured.
struct DeviceIOInfo {
    double sampleRate = 0.0;
    uint32_t inputChannels = 0;
    uint32_t outputChannels = 0;
    // Largest cycle the device will ever run; units size their buffers for it.
    uint32_t maximumBufferFrames = 0;
};

// One IO cycle of a device as a connected client sees it.
struct IOCycle {
    const float* const* input = nullptr;  // inputChannels device channels, or null
    uint32_t inputChannels = 0;
    float* const* output = nullptr;  // the device's output mix; clients add into it
    uint32_t outputChannels = 0;
    uint32_t frames = 0;
    double sampleRate = 0.0;
    TimeStamp time;
    // One of the client's buffers was missing: its input reads as silence, its output goes nowhere.
    bool bufferMissing = false;
    // Graph positions that went by without this client since its previous cycle.
    uint32_t skippedCycles = 0;
};

// Receives IO cycles on the device's IO thread.
class IOClient {
public:
    virtual void ioCycle(const IOCycle& cycle) noexcept = 0;

protected:
    ~IOClient() = default;
};

// A client's attachment to a device. Destroying it detaches the client: once the destructor has
// returned, no cycle for it runs or is running (unless destroyed from inside its own cycle).
class IOConnection {
public:
    virtual ~IOConnection() = default;
};

// An audio system the property API and IO units run on.
class Backend {
public:
    virtual ~Backend() = default;

    virtual bool hasProperty(ObjectID object, const PropertyAddress& address) = 0;
    virtual Status isPropertySettable(ObjectID object, const PropertyAddress& address, bool& settable) = 0;
    virtual Status getPropertyDataSize(ObjectID object, const PropertyAddress& address, uint32_t qualifierSize,
                                       const void* qualifier, uint32_t& dataSize) = 0;
    virtual Status getPropertyData(ObjectID object, const PropertyAddress& address, uint32_t qualifierSize,
                                   const void* qualifier, uint32_t& ioDataSize, void* data) = 0;
    virtual Status setPropertyData(ObjectID object, const PropertyAddress& address, uint32_t qualifierSize,
                                   const void* qualifier, uint32_t dataSize, const void* data) = 0;
    virtual Status addPropertyListener(ObjectID object, const PropertyAddress& address,
                                       std::shared_ptr<DispatchQueue> queue, PropertyListener listener) = 0;
    virtual Status removePropertyListener(ObjectID object, const PropertyAddress& address,
                                          const std::shared_ptr<DispatchQueue>& queue,
                                          const PropertyListener& listener) = 0;

    // IO unit support.
    virtual Status deviceIOInfo(ObjectID device, DeviceIOInfo& info) = 0;
    // Attaches `client` to `device`; cycles start arriving on the device's IO thread.
    virtual Status connectIO(ObjectID device, IOClient& client, std::unique_ptr<IOConnection>& connection) = 0;
    // The same, for a client that only uses some directions of the device: a backend whose
    // directions cost something apart (a server stream each) sets up only those.
    virtual Status connectIOFor(ObjectID device, IOClient& client, bool input, bool output,
                                std::unique_ptr<IOConnection>& connection) {
        (void)input;
        (void)output;
        return connectIO(device, client, connection);
    }
};

}  // namespace wexlo::hal
