#include "NCBarKit/Routes/RecoveryBackoff.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <random>

#include "AudioHAL/Precondition.h"

namespace wexlo {

std::vector<double> RecoveryBackoff::defaultTable() { return {0.5, 1.0, 2.0, 4.0, 8.0, 15.0, 30.0}; }

double RecoveryBackoff::delay(const std::vector<double>& table, int64_t step, double jitter) {
    WEXLO_PRECONDITION(!table.empty(), "the recovery back-off table must not be empty");
    const int64_t last = static_cast<int64_t>(table.size()) - 1;
    const int64_t index = std::clamp<int64_t>(step, 0, last);
    return table[static_cast<size_t>(index)] * jitter;
}

std::function<double()> RecoveryBackoff::uniformJitter() {
    auto generator = std::make_shared<std::mt19937_64>(std::random_device{}());
    // uniform_real_distribution excludes its upper bound; the next double above 1.2 brings it in.
    auto distribution = std::make_shared<std::uniform_real_distribution<double>>(0.8, std::nextafter(1.2, 2.0));
    return [generator, distribution] { return std::min((*distribution)(*generator), 1.2); };
}

}  // namespace wexlo
