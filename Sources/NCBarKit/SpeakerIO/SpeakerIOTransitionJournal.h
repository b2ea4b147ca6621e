#pragma once

#include <optional>

#include "NCBarKit/SpeakerIO/SpeakerIOState.h"

namespace wexlo {

// The last state written to the log, so each transition is logged once.
struct SpeakerIOTransitionJournal {
    std::optional<SpeakerIOState> last;
};

}  // namespace wexlo
