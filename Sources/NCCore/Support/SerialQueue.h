#pragma once

// The serial queue lives with the audio platform layer, whose listeners it delivers; the engine
// module uses the same type.
#include "AudioHAL/SerialQueue.h"

namespace wexlo {
using hal::DispatchQueue;
using hal::ManualClock;
using hal::SerialQueue;
using hal::WorkItem;
}  // namespace wexlo
