#include "AudioHAL/DeviceTable.h"

#include <cstring>

#include "AudioHAL/Selectors.h"

namespace wexlo::hal {

namespace {

template <typename T>
std::string bytesOf(const T& value) {
    return std::string(reinterpret_cast<const char*>(&value), sizeof(T));
}

template <typename T>
std::string bytesOf(const std::vector<T>& values) {
    return std::string(reinterpret_cast<const char*>(values.data()), values.size() * sizeof(T));
}

template <typename Record>
const Record* findByID(const std::vector<Record>& records, ObjectID id) {
    for (const auto& record : records) {
        if (record.id == id) {
            return &record;
        }
    }
    return nullptr;
}

Status readSystem(const DeviceTable& table, PropertySelector selector, const std::string_view* qualifier,
                  std::string& bytes, uint32_t& elementSize) {
    switch (selector) {
        case kPropertyDevices:
            bytes = bytesOf(table.listedDevices());
            elementSize = sizeof(ObjectID);
            return kNoError;
        case kPropertyTranslateUIDToDevice: {
            if (qualifier == nullptr) {
                return kParameterError;
            }
            const DeviceRecord* device = table.deviceWithUID(*qualifier);
            bytes = bytesOf<ObjectID>(device ? device->id : kUnknownObject);
            return kNoError;
        }
        case kPropertyTranslateBundleIDToPlugIn: {
            if (qualifier == nullptr) {
                return kParameterError;
            }
            ObjectID found = kUnknownObject;
            for (const auto& plugIn : table.plugIns) {
                if (plugIn.bundleID == *qualifier) {
                    found = plugIn.id;
                    break;
                }
            }
            bytes = bytesOf(found);
            return kNoError;
        }
        case kPropertyDefaultInputDevice:
            bytes = bytesOf(table.defaultInput);
            return kNoError;
        case kPropertyDefaultOutputDevice:
            bytes = bytesOf(table.defaultOutput);
            return kNoError;
        case kPropertyProcessObjectList:
        case kPropertyPlugInList: {
            std::vector<ObjectID> ids;
            if (selector == kPropertyProcessObjectList) {
                for (const auto& process : table.processes) ids.push_back(process.id);
            } else {
                for (const auto& plugIn : table.plugIns) ids.push_back(plugIn.id);
            }
            bytes = bytesOf(ids);
            elementSize = sizeof(ObjectID);
            return kNoError;
        }
        default:
            return kUnknownPropertyError;
    }
}

Status readPlugIn(const PlugInRecord& plugIn, PropertySelector selector, std::string& bytes) {
    switch (selector) {
        case kPropertyPlugInBundleID:
            bytes = plugIn.bundleID;
            return kNoError;
        case kPropertyName:
            bytes = plugIn.name;
            return kNoError;
        case kPropertyWexloVisibility:
            if (!plugIn.visible) {
                return kUnknownPropertyError;
            }
            bytes = *plugIn.visible ? kVisibilityVisible : kVisibilityHidden;
            return kNoError;
        default:
            return kUnknownPropertyError;
    }
}

Status readProcess(const ProcessRecord& process, const PropertyAddress& address, std::string& bytes,
                   uint32_t& elementSize) {
    switch (address.selector) {
        case kPropertyProcessPID:
            bytes = bytesOf(process.pid);
            return kNoError;
        case kPropertyProcessBundleID:
            bytes = process.bundleID;
            return kNoError;
        case kPropertyProcessDevices:
            if (address.scope != kScopeInput && address.scope != kScopeOutput) {
                return kUnknownPropertyError;
            }
            bytes = bytesOf(address.scope == kScopeInput ? process.inputDevices : process.outputDevices);
            elementSize = sizeof(ObjectID);
            return kNoError;
        case kPropertyProcessIsRunningInput:
            bytes = bytesOf<uint32_t>(process.runningInput ? 1u : 0u);
            return kNoError;
        case kPropertyProcessIsRunningOutput:
            bytes = bytesOf<uint32_t>(process.runningOutput ? 1u : 0u);
            return kNoError;
        default:
            return kUnknownPropertyError;
    }
}

Status readDevice(const DeviceRecord& device, const PropertyAddress& address, std::string& bytes,
                  uint32_t& elementSize) {
    switch (address.selector) {
        case kPropertyDeviceUID:
            bytes = device.uid;
            return kNoError;
        case kPropertyName:
            bytes = device.name;
            return kNoError;
        case kPropertyStreamConfiguration: {
            if (address.scope != kScopeInput && address.scope != kScopeOutput) {
                return kUnknownPropertyError;
            }
            const uint32_t channels = address.scope == kScopeInput ? device.inputChannels : device.outputChannels;
            std::vector<uint32_t> streams;
            if (channels > 0) {
                streams.push_back(channels);
            }
            bytes = bytesOf(streams);
            elementSize = sizeof(uint32_t);
            return kNoError;
        }
        case kPropertyNominalSampleRate:
            bytes = bytesOf(device.sampleRate);
            return kNoError;
        case kPropertyBufferFrameSize:
            bytes = bytesOf(device.bufferFrames);
            return kNoError;
        case kPropertyBufferFrameSizeRange:
            bytes = bytesOf(std::vector<uint32_t>{device.minimumBufferFrames, device.maximumBufferFrames});
            return kNoError;
        case kPropertyDeviceIsRunningSomewhere:
            bytes = bytesOf<uint32_t>(device.runningSomewhere ? 1u : 0u);
            return kNoError;
        default:
            return kUnknownPropertyError;
    }
}

}  // namespace

const DeviceRecord* DeviceTable::device(ObjectID id) const { return findByID(devices, id); }

const DeviceRecord* DeviceTable::deviceWithUID(std::string_view uid) const {
    for (const auto& record : devices) {
        if (record.uid == uid) {
            return &record;
        }
    }
    return nullptr;
}

const ProcessRecord* DeviceTable::process(ObjectID id) const { return findByID(processes, id); }

const PlugInRecord* DeviceTable::plugIn(ObjectID id) const { return findByID(plugIns, id); }

std::vector<ObjectID> DeviceTable::listedDevices() const {
    std::vector<ObjectID> ids;
    for (const auto& record : devices) {
        if (!record.hidden) {
            ids.push_back(record.id);
        }
    }
    return ids;
}

bool DeviceTable::hasObject(ObjectID id) const {
    return id == kSystemObject || device(id) || process(id) || plugIn(id);
}

Status readProperty(const DeviceTable& table, ObjectID object, const PropertyAddress& address,
                    const std::string_view* qualifier, std::string& bytes, uint32_t& elementSize) {
    elementSize = 0;
    bytes.clear();
    if (!table.hasObject(object)) {
        return kUnknownObjectError;
    }
    if (address.element != kElementMain) {
        return kUnknownPropertyError;
    }
    if (object == kSystemObject) {
        return readSystem(table, address.selector, qualifier, bytes, elementSize);
    }
    if (const PlugInRecord* plugIn = table.plugIn(object)) {
        return readPlugIn(*plugIn, address.selector, bytes);
    }
    if (const ProcessRecord* process = table.process(object)) {
        return readProcess(*process, address, bytes, elementSize);
    }
    return readDevice(*table.device(object), address, bytes, elementSize);
}

bool isSettableProperty(const DeviceTable& table, ObjectID object, const PropertyAddress& address) {
    const PropertySelector s = address.selector;
    if (object == kSystemObject) {
        return s == kPropertyDefaultInputDevice || s == kPropertyDefaultOutputDevice;
    }
    if (table.plugIn(object)) {
        return s == kPropertyWexloVisibility;
    }
    if (table.device(object)) {
        return s == kPropertyNominalSampleRate || s == kPropertyBufferFrameSize;
    }
    return false;
}

Status copyPropertyBytes(const std::string& bytes, uint32_t elementSize, uint32_t& ioDataSize, void* data) {
    size_t size = bytes.size();
    if (size > ioDataSize) {
        if (elementSize == 0) {
            return kBadPropertySizeError;
        }
        size = ioDataSize / elementSize * elementSize;
    }
    if (size > 0) {
        if (data == nullptr) {
            return kParameterError;
        }
        std::memcpy(data, bytes.data(), size);
    }
    ioDataSize = static_cast<uint32_t>(size);
    return kNoError;
}

std::vector<std::pair<ObjectID, PropertyAddress>> changedProperties(const DeviceTable& before,
                                                                    const DeviceTable& after) {
    std::vector<std::pair<ObjectID, PropertyAddress>> changes;
    auto system = [&](PropertySelector selector) { changes.emplace_back(kSystemObject, PropertyAddress{selector}); };
    if (before.listedDevices() != after.listedDevices()) system(kPropertyDevices);
    if (before.defaultInput != after.defaultInput) system(kPropertyDefaultInputDevice);
    if (before.defaultOutput != after.defaultOutput) system(kPropertyDefaultOutputDevice);
    auto ids = [](const auto& records) {
        std::vector<ObjectID> out;
        for (const auto& record : records) out.push_back(record.id);
        return out;
    };
    if (ids(before.plugIns) != ids(after.plugIns)) system(kPropertyPlugInList);
    if (ids(before.processes) != ids(after.processes)) system(kPropertyProcessObjectList);

    for (const auto& now : after.devices) {
        const DeviceRecord* was = before.device(now.id);
        if (!was) {
            continue;
        }
        auto add = [&](PropertySelector selector, PropertyScope scope = kScopeGlobal) {
            changes.emplace_back(now.id, PropertyAddress{selector, scope});
        };
        if (was->name != now.name) add(kPropertyName);
        if (was->inputChannels != now.inputChannels) add(kPropertyStreamConfiguration, kScopeInput);
        if (was->outputChannels != now.outputChannels) add(kPropertyStreamConfiguration, kScopeOutput);
        if (was->sampleRate != now.sampleRate) add(kPropertyNominalSampleRate);
        if (was->bufferFrames != now.bufferFrames) add(kPropertyBufferFrameSize);
        if (was->runningSomewhere != now.runningSomewhere) add(kPropertyDeviceIsRunningSomewhere);
    }
    for (const auto& now : after.processes) {
        const ProcessRecord* was = before.process(now.id);
        if (!was) {
            continue;
        }
        if (was->inputDevices != now.inputDevices)
            changes.emplace_back(now.id, PropertyAddress{kPropertyProcessDevices, kScopeInput});
        if (was->outputDevices != now.outputDevices)
            changes.emplace_back(now.id, PropertyAddress{kPropertyProcessDevices, kScopeOutput});
        if (was->runningInput != now.runningInput)
            changes.emplace_back(now.id, PropertyAddress{kPropertyProcessIsRunningInput});
        if (was->runningOutput != now.runningOutput)
            changes.emplace_back(now.id, PropertyAddress{kPropertyProcessIsRunningOutput});
    }
    for (const auto& now : after.plugIns) {
        const PlugInRecord* was = before.plugIn(now.id);
        if (was && was->visible != now.visible) {
            changes.emplace_back(now.id, PropertyAddress{kPropertyWexloVisibility});
        }
    }
    return changes;
}

}  // namespace wexlo::hal
