#include "NCCore/Units/AUHALSupport.h"

#include <cmath>

#include "AudioHAL/PropertyAccess.h"
#include "AudioHAL/Selectors.h"
#include "NCCore/Units/AUHALError.h"

namespace wexlo::AUHALSupport {

bool isValidSampleRate(double rate) noexcept { return std::isfinite(rate) && rate > 0.0; }

std::unique_ptr<hal::IOUnit> makeAUHAL() {
    if (!hal::IOUnit::componentAvailable()) {
        throw AUHALError::componentNotFound();
    }
    std::unique_ptr<hal::IOUnit> unit;
    const hal::Status status = hal::IOUnit::instantiate(unit);
    if (status != hal::kNoError || !unit) {
        throw AUHALError::osStatus("instantiating AUHAL", status);
    }
    return unit;
}

std::optional<uint32_t> requestedBufferFramesIfValid(double sampleRate) noexcept {
    if (!isValidSampleRate(sampleRate)) {
        return std::nullopt;
    }
    const double frames = std::round(sampleRate / 100.0);  // std::round: half away from zero
    if (!(frames >= 1.0 && frames <= 4294967295.0)) {
        return std::nullopt;
    }
    return static_cast<uint32_t>(frames);
}

uint32_t requestedBufferFrames(double sampleRate) {
    if (auto frames = requestedBufferFramesIfValid(sampleRate)) {
        return *frames;
    }
    throw AUHALError::invalidSampleRate("calculating device IO buffer size", sampleRate);
}

std::optional<uint32_t> requestBufferFrameSize(AudioDeviceID device, uint32_t frames) {
    const hal::PropertyAddress address{hal::kPropertyBufferFrameSize, hal::kScopeGlobal, hal::kElementMain};
    (void)hal::setPropertyValue(device, address, frames);  // the read-back tells what was granted
    uint32_t granted = 0;
    if (hal::getPropertyValue(device, address, granted) != hal::kNoError) {
        return std::nullopt;
    }
    return granted;
}

}  // namespace wexlo::AUHALSupport
