#pragma once

#include <chrono>
#include <functional>

namespace wexlo::test {

// A QCoreApplication for the whole test program, created on first use on the main thread.
void ensureQtApplication();
// Runs the event loop until `done` holds or `timeout` passes; returns `done()`.
bool processEventsUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout = std::chrono::seconds(2));

}  // namespace wexlo::test
