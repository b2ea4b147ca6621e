#include "dsp/FftwPlanner.h"

namespace korvel::detail {

std::mutex& fftw_planner_mutex() noexcept {
    static std::mutex mutex;
    return mutex;
}

}  // namespace korvel::detail
