#pragma once

#include <mutex>

namespace korvel::detail {

// FFTW's planner (plan creation and destruction) is not thread-safe; every such call in the
// process goes through this lock. Executing a plan needs no lock.
std::mutex& fftw_planner_mutex() noexcept;

}  // namespace korvel::detail
