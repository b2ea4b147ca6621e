#include "AudioHAL/AudioBufferList.h"

namespace wexlo::hal {

OwnedAudioBufferList::OwnedAudioBufferList(uint32_t channels, uint32_t capacityFrames)
    : capacityFrames_(capacityFrames),
      samples_(new float[static_cast<size_t>(channels) * capacityFrames]()),
      buffers_(new AudioBuffer[channels]()),
      list_{channels, buffers_.get()} {
    reset(capacityFrames);
}

void OwnedAudioBufferList::reset(uint32_t frames) {
    for (uint32_t c = 0; c < list_.numberBuffers; ++c) {
        buffers_[c] = AudioBuffer{1, frames * static_cast<uint32_t>(sizeof(float)), channel(c)};
    }
}

}  // namespace wexlo::hal
