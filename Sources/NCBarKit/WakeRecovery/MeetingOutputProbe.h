#pragma once

#include <optional>
#include <string>

namespace wexlo {

// What the application recording from "Wexlo Mic" (the meeting) does with its output, read from
// the server's process objects. This process is never counted.
struct MeetingOutputProbe {
    // Whether a process that records from the mic renders output; nothing when the mic or the
    // process list cannot be read, or no process is listed.
    static std::optional<bool> meetingRenderingOutput();
    // One entry per process holding the mic, for the log.
    static std::optional<std::string> blinkContextDescription();
};

}  // namespace wexlo
