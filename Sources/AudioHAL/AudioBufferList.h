#pragma once

#include <cstdint>
#include <memory>

namespace wexlo::hal {

// One buffer of 32-bit float samples; with non-interleaved formats, one channel.
struct AudioBuffer {
    uint32_t numberChannels = 1;
    uint32_t dataByteSize = 0;
    float* data = nullptr;
};

// A view over caller-owned buffers, as the IO callbacks exchange them.
struct AudioBufferList {
    uint32_t numberBuffers = 0;
    AudioBuffer* buffers = nullptr;
};

// Owns `channels` zero-filled mono buffers of `capacityFrames` each and a list that points at
// them. Everything is allocated up front so that the list can be used on an IO thread.
class OwnedAudioBufferList {
public:
    OwnedAudioBufferList(uint32_t channels, uint32_t capacityFrames);

    AudioBufferList* list() { return &list_; }
    uint32_t channels() const { return list_.numberBuffers; }
    uint32_t capacityFrames() const { return capacityFrames_; }
    float* channel(uint32_t index) { return samples_.get() + static_cast<size_t>(index) * capacityFrames_; }
    // Points every buffer back at its own storage with the byte size of `frames` frames.
    void reset(uint32_t frames);

private:
    uint32_t capacityFrames_;
    std::unique_ptr<float[]> samples_;
    std::unique_ptr<AudioBuffer[]> buffers_;
    AudioBufferList list_;
};

}  // namespace wexlo::hal
