#pragma once

#include <cstdio>
#include <cstdlib>

// Programming errors stop the process in every build type (this layer does not depend on the
// engine module, so it carries its own check).
namespace wexlo::hal::detail {
[[noreturn]] inline void preconditionFailure(const char* message, const char* file, int line) noexcept {
    std::fprintf(stderr, "Fatal error: %s (%s:%d)\n", message, file, line);
    std::fflush(stderr);
    std::abort();
}
}  // namespace wexlo::hal::detail

#define WEXLO_HAL_PRECONDITION(condition, message)                                     \
    do {                                                                                \
        if (__builtin_expect(!(condition), 0)) {                                        \
            ::wexlo::hal::detail::preconditionFailure((message), __FILE__, __LINE__);  \
        }                                                                               \
    } while (0)
