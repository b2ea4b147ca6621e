#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "AudioHAL/IOUnit.h"
#include "NCCore/Devices/AudioDeviceInfo.h"

// What the capture and playback units share: finding the IO unit, and the device buffer size.
namespace wexlo::AUHALSupport {

// Positive and finite.
bool isValidSampleRate(double rate) noexcept;

// A new IO unit on the installed audio system. Throws AUHALError.
std::unique_ptr<hal::IOUnit> makeAUHAL();

// 10 ms of frames at `sampleRate`, rounded half away from zero (480 at 48 kHz, 441 at 44.1 kHz).
// Throws AUHALError.invalidSampleRate for a rate that is not valid or a result out of range.
uint32_t requestedBufferFrames(double sampleRate);
// The same without throwing: absent where requestedBufferFrames throws.
std::optional<uint32_t> requestedBufferFramesIfValid(double sampleRate) noexcept;

// Asks the device for `frames`-frame IO buffers and reads back what it granted (the device may
// pick another size); absent when the read fails.
std::optional<uint32_t> requestBufferFrameSize(AudioDeviceID device, uint32_t frames);

}  // namespace wexlo::AUHALSupport
