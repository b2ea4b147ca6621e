#pragma once

#include <cstdio>
#include <cstdlib>

// Programming errors stop the process in every build type, with the reason on stderr.
// Safe to use on realtime threads: it only ever runs on the way to abort(). The lowest module
// holds it so that every module above shares the one check.
namespace wexlo::detail {
[[noreturn]] inline void preconditionFailure(const char* message, const char* file, int line) noexcept {
    std::fprintf(stderr, "Fatal error: %s (%s:%d)\n", message, file, line);
    std::fflush(stderr);
    std::abort();
}
}  // namespace wexlo::detail

#define WEXLO_PRECONDITION(condition, message)                                   \
    do {                                                                         \
        if (__builtin_expect(!(condition), 0)) {                                 \
            ::wexlo::detail::preconditionFailure((message), __FILE__, __LINE__); \
        }                                                                        \
    } while (0)
