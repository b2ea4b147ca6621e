#pragma once

#include <string_view>

namespace wexlo {

// Whether any process runs IO on the virtual speaker.
enum class SpeakerIOState { unavailable, stopped, running };

constexpr std::string_view speakerIOStateName(SpeakerIOState state) {
    switch (state) {
        case SpeakerIOState::unavailable:
            return "unavailable";
        case SpeakerIOState::stopped:
            return "stopped";
        case SpeakerIOState::running:
            return "running";
    }
    return "";
}

}  // namespace wexlo
