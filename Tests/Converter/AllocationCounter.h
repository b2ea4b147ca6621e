#pragma once

#include <cstdint>

namespace wexlo::testing {

// Counts every heap allocation made in this process while armed: our code, the C++ runtime's
// operator new and C libraries such as the resampler alike. In plain builds this binary
// replaces malloc and friends (forwarding to glibc); under a sanitizer it uses the
// sanitizer's allocation hooks, since the sanitizer owns malloc there.
class AllocationCounter {
public:
    static void arm() noexcept;
    static int64_t disarm() noexcept;  // allocations since arm()
};

}  // namespace wexlo::testing
