#pragma once

#include "NCCore/Audio/FrameSuppressor.h"
#include "NCCore/Audio/RTProcessor.h"

namespace wexlo {

// An engine cheap enough to run inside the playback render callback.
class NoiseSuppressor : public FrameSuppressor {
public:
    virtual RTProcessor rtProcessor() = 0;
};

}  // namespace wexlo
