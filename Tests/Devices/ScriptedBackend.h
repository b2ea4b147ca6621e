#pragma once

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "AudioHAL/Backend.h"
#include "AudioHAL/Selectors.h"

namespace wexlo::testing {

// A system in exactly the state a test asks about, including states a real server passes through
// only briefly (a UID already on a new ID while the old ID is still listed) or that the simulated
// one does not build (a device with several streams).
class ScriptedBackend final : public hal::Backend {
public:
    std::map<std::string, hal::ObjectID> uids;
    std::vector<hal::ObjectID> listed;
    hal::Status translateStatus = hal::kNoError;
    hal::Status listStatus = hal::kNoError;
    // Channels of each stream per (device, scope).
    std::map<std::pair<hal::ObjectID, hal::PropertyScope>, std::vector<uint32_t>> streams;
    int streamReads = 0;  // data reads of a stream configuration (size queries not counted)

    bool hasProperty(hal::ObjectID, const hal::PropertyAddress&) override { return false; }
    hal::Status isPropertySettable(hal::ObjectID, const hal::PropertyAddress&, bool&) override {
        return hal::kUnknownPropertyError;
    }
    hal::Status getPropertyDataSize(hal::ObjectID object, const hal::PropertyAddress& address, uint32_t, const void*,
                                    uint32_t& size) override {
        if (address.selector == hal::kPropertyStreamConfiguration) {
            const auto it = streams.find({object, address.scope});
            if (it == streams.end()) {
                return hal::kUnknownObjectError;
            }
            size = static_cast<uint32_t>(it->second.size() * sizeof(uint32_t));
            return hal::kNoError;
        }
        if (object != hal::kSystemObject || address.selector != hal::kPropertyDevices) {
            return hal::kUnknownPropertyError;
        }
        size = static_cast<uint32_t>(listed.size() * sizeof(hal::ObjectID));
        return listStatus;
    }
    hal::Status getPropertyData(hal::ObjectID object, const hal::PropertyAddress& address, uint32_t qualifierSize,
                                const void* qualifier, uint32_t& size, void* data) override {
        if (address.selector == hal::kPropertyStreamConfiguration) {
            streamReads += 1;
            const auto it = streams.find({object, address.scope});
            if (it == streams.end()) {
                return hal::kUnknownObjectError;
            }
            size = std::min<uint32_t>(size, static_cast<uint32_t>(it->second.size() * sizeof(uint32_t)));
            if (size > 0) {
                std::memcpy(data, it->second.data(), size);
            }
            return hal::kNoError;
        }
        if (object != hal::kSystemObject) {
            return hal::kUnknownObjectError;
        }
        if (address.selector == hal::kPropertyDevices) {
            if (listStatus != hal::kNoError) {
                return listStatus;
            }
            size = std::min<uint32_t>(size, static_cast<uint32_t>(listed.size() * sizeof(hal::ObjectID)));
            if (size > 0) {
                std::memcpy(data, listed.data(), size);
            }
            return hal::kNoError;
        }
        if (address.selector == hal::kPropertyTranslateUIDToDevice) {
            if (translateStatus != hal::kNoError) {
                return translateStatus;
            }
            const std::string uid(static_cast<const char*>(qualifier), qualifierSize);
            const auto it = uids.find(uid);
            const hal::ObjectID id = it == uids.end() ? hal::kUnknownObject : it->second;
            std::memcpy(data, &id, sizeof id);
            size = sizeof id;
            return hal::kNoError;
        }
        return hal::kUnknownPropertyError;
    }
    hal::Status setPropertyData(hal::ObjectID, const hal::PropertyAddress&, uint32_t, const void*, uint32_t,
                                const void*) override {
        return hal::kUnknownPropertyError;
    }
    hal::Status addPropertyListener(hal::ObjectID, const hal::PropertyAddress&, std::shared_ptr<hal::DispatchQueue>,
                                    hal::PropertyListener) override {
        return hal::kUnknownPropertyError;
    }
    hal::Status removePropertyListener(hal::ObjectID, const hal::PropertyAddress&,
                                       const std::shared_ptr<hal::DispatchQueue>&,
                                       const hal::PropertyListener&) override {
        return hal::kUnknownPropertyError;
    }
    hal::Status deviceIOInfo(hal::ObjectID, hal::DeviceIOInfo&) override { return hal::kBadDeviceError; }
    hal::Status connectIO(hal::ObjectID, hal::IOClient&, std::unique_ptr<hal::IOConnection>&) override {
        return hal::kBadDeviceError;
    }
};

}  // namespace wexlo::testing
