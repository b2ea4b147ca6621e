#pragma once

#include <cstdint>
#include <string>

namespace wexlo {

using AudioDeviceID = uint32_t;

// One device as read from the audio system at one moment. `id` is not stable across
// re-enumeration; `uid` is the key under which devices are remembered everywhere.
struct AudioDeviceInfo {
    AudioDeviceID id = 0;
    std::string uid;
    std::string name;
    int inputChannels = 0;
    int outputChannels = 0;
    double nominalSampleRate = 0.0;

    bool isInput() const { return inputChannels > 0; }
    bool isOutput() const { return outputChannels > 0; }
};

}  // namespace wexlo
