#pragma once

#include <chrono>
#include <functional>

namespace wexlo {

// Runs work on the main thread once a delay on the monotonic clock has passed. Calling the
// returned function cancels the work (harmless once it ran).
using ScheduleAfter =
    std::function<std::function<void()>(std::chrono::milliseconds delay, std::function<void()> work)>;

}  // namespace wexlo
