#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "AudioHAL/PropertyAddress.h"
#include "AudioHAL/Status.h"

// What an audio system looks like at one moment, as typed records. Backends describe their
// objects here and leave the property bytes to `readProperty`, so that every backend answers
// the same selectors with the same layouts.
namespace wexlo::hal {

struct DeviceRecord {
    ObjectID id = kUnknownObject;
    std::string uid;
    std::string name;
    uint32_t inputChannels = 0;
    uint32_t outputChannels = 0;
    double sampleRate = 0.0;
    uint32_t bufferFrames = 0;
    uint32_t minimumBufferFrames = 0;
    uint32_t maximumBufferFrames = 0;
    bool runningSomewhere = false;
    // Hidden devices resolve by UID but are not in the device list and never a default.
    bool hidden = false;
};

struct ProcessRecord {
    ObjectID id = kUnknownObject;
    int32_t pid = 0;
    std::string bundleID;
    std::vector<ObjectID> inputDevices;
    std::vector<ObjectID> outputDevices;
    bool runningInput = false;
    bool runningOutput = false;
};

struct PlugInRecord {
    ObjectID id = kUnknownObject;
    std::string bundleID;
    std::string name;
    // The driver's visibility switch; none for a plug-in without it.
    std::optional<bool> visible;
};

struct DeviceTable {
    std::vector<DeviceRecord> devices;  // in list order, hidden ones included
    std::vector<ProcessRecord> processes;
    std::vector<PlugInRecord> plugIns;
    ObjectID defaultInput = kUnknownObject;
    ObjectID defaultOutput = kUnknownObject;

    const DeviceRecord* device(ObjectID id) const;
    const DeviceRecord* deviceWithUID(std::string_view uid) const;
    const ProcessRecord* process(ObjectID id) const;
    const PlugInRecord* plugIn(ObjectID id) const;
    std::vector<ObjectID> listedDevices() const;
    bool hasObject(ObjectID id) const;
};

inline constexpr const char* kVisibilityVisible = "visible";
inline constexpr const char* kVisibilityHidden = "hidden";

// The value of a property as bytes. `elementSize` is the size of one array element, or 0 for a
// scalar or string that must be read whole. `qualifier` is null when none was given.
Status readProperty(const DeviceTable& table, ObjectID object, const PropertyAddress& address,
                    const std::string_view* qualifier, std::string& bytes, uint32_t& elementSize);

// Which properties a client may write (the backend decides what a write does).
bool isSettableProperty(const DeviceTable& table, ObjectID object, const PropertyAddress& address);

// Copies a read value out under the property API's size rule: arrays are cut to the whole
// elements that fit, a scalar or string that does not fit is kBadPropertySizeError.
Status copyPropertyBytes(const std::string& bytes, uint32_t elementSize, uint32_t& ioDataSize, void* data);

// Every (object, address) whose value differs between two tables, for listeners. Objects that
// are gone from `after` are not reported (their listeners have nothing left to read).
std::vector<std::pair<ObjectID, PropertyAddress>> changedProperties(const DeviceTable& before,
                                                                    const DeviceTable& after);

}  // namespace wexlo::hal
