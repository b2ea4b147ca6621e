#pragma once

#include <string_view>

namespace korvel {

// Stops the process with `message` on stderr. For failures the library cannot recover from
// (a broken invariant, a transform that cannot run). Safe on realtime threads: it only ever
// runs on the way to abort().
[[noreturn]] void fatal(std::string_view message) noexcept;

}  // namespace korvel

// Programming errors inside korvel: stays on in release builds.
#define KORVEL_ASSERT(condition, message)        \
    do {                                         \
        if (__builtin_expect(!(condition), 0)) { \
            ::korvel::fatal(message);            \
        }                                        \
    } while (0)
