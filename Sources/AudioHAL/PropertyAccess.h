#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "AudioHAL/AudioObject.h"

// Typed reads and writes over the byte-level property API.
namespace wexlo::hal {

template <typename T>
requires std::is_trivially_copyable_v<T> Status getPropertyValue(ObjectID object, const PropertyAddress& address,
                                                                 T& value, std::string_view qualifier = {}) {
    uint32_t size = sizeof(T);
    T read{};
    Status status = getPropertyData(object, address, static_cast<uint32_t>(qualifier.size()),
                                    qualifier.empty() ? nullptr : qualifier.data(), size, &read);
    if (status != kNoError) {
        return status;
    }
    if (size != sizeof(T)) {
        return kBadPropertySizeError;
    }
    value = read;
    return kNoError;
}

template <typename T>
requires std::is_trivially_copyable_v<T> Status setPropertyValue(ObjectID object, const PropertyAddress& address,
                                                                 const T& value) {
    return setPropertyData(object, address, 0, nullptr, sizeof(T), &value);
}

// Reads a string property; the qualifier, when given, is a string too.
Status getPropertyString(ObjectID object, const PropertyAddress& address, std::string& value,
                         std::string_view qualifier = {});
Status setPropertyString(ObjectID object, const PropertyAddress& address, std::string_view value);

template <typename T>
requires std::is_trivially_copyable_v<T> Status getPropertyArray(ObjectID object, const PropertyAddress& address,
                                                                 std::vector<T>& values) {
    uint32_t size = 0;
    Status status = getPropertyDataSize(object, address, 0, nullptr, size);
    if (status != kNoError) {
        return status;
    }
    std::vector<T> read(size / sizeof(T));
    size = static_cast<uint32_t>(read.size() * sizeof(T));
    status = getPropertyData(object, address, 0, nullptr, size, read.data());
    if (status != kNoError) {
        return status;
    }
    read.resize(size / sizeof(T));
    values = std::move(read);
    return kNoError;
}

}  // namespace wexlo::hal
