#pragma once

#include <cstdint>
#include <functional>
#include <vector>

namespace wexlo {

// How long a recovering route waits before its next start attempt.
struct RecoveryBackoff {
    // Seconds: 0.5, 1, 2, 4, 8, 15, 30.
    static std::vector<double> defaultTable();
    static constexpr double defaultSettlingPeriod = 5.0;

    // The table entry for back-off number `step` (0-based), saturating at the last entry, times
    // `jitter`. The table must not be empty.
    static double delay(const std::vector<double>& table, int64_t step, double jitter);

    // A uniformly random factor in the closed range 0.8 ... 1.2, from its own generator.
    static std::function<double()> uniformJitter();
};

}  // namespace wexlo
