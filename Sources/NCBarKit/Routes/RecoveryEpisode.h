#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace wexlo {

// One attempt of a route to get its device back: what it wants, what else it may take, and how
// often it has tried. Held by the route controller while the route recovers.
struct RecoveryEpisode {
    enum class Phase { waiting, backingOff, settling, suspended };

    int64_t id = 0;
    std::string targetUID;
    std::vector<std::string> autoSwitchUIDs;   // other devices from the history it may move to
    std::vector<std::string> failedStartUIDs;  // candidates whose start failed, in failure order
    Phase phase = Phase::waiting;
    int64_t backoffStep = 0;  // back-offs scheduled so far
    int64_t startAttempts = 0;
    // Lost with the driver's devices (or the server): no attempt before they are back.
    bool awaitsVirtualDevices = false;

    friend bool operator==(const RecoveryEpisode&, const RecoveryEpisode&) = default;
};

std::string_view phaseName(RecoveryEpisode::Phase phase);

}  // namespace wexlo
