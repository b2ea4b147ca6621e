#include "AudioHAL/PropertyAccess.h"

namespace wexlo::hal {

Status getPropertyString(ObjectID object, const PropertyAddress& address, std::string& value,
                         std::string_view qualifier) {
    const auto qualifierSize = static_cast<uint32_t>(qualifier.size());
    const void* qualifierData = qualifier.empty() ? nullptr : qualifier.data();
    // The value may change between the size query and the read: ask again when it grew.
    for (int attempt = 0; attempt < 3; ++attempt) {
        uint32_t size = 0;
        Status status = getPropertyDataSize(object, address, qualifierSize, qualifierData, size);
        if (status != kNoError) {
            return status;
        }
        std::string read(size, '\0');
        status = getPropertyData(object, address, qualifierSize, qualifierData, size, read.data());
        if (status == kBadPropertySizeError) {
            continue;
        }
        if (status != kNoError) {
            return status;
        }
        read.resize(size);
        value = std::move(read);
        return kNoError;
    }
    return kBadPropertySizeError;
}

Status setPropertyString(ObjectID object, const PropertyAddress& address, std::string_view value) {
    return setPropertyData(object, address, 0, nullptr, static_cast<uint32_t>(value.size()),
                           value.empty() ? "" : value.data());
}

}  // namespace wexlo::hal
