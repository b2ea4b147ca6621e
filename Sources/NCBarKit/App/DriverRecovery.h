#pragma once

#include <chrono>

namespace wexlo {

// Bringing the virtual devices back after the audio server restarted.
struct DriverRecovery {
    // The outcome of one attempt.
    enum class Attempt { succeeded, retry, abandoned };

    // Waits before the first, second and third attempt.
    static constexpr std::chrono::seconds kDelays[] = {std::chrono::seconds(2), std::chrono::seconds(4),
                                                       std::chrono::seconds(8)};
};

}  // namespace wexlo
