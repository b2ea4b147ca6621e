/*
 * Counts heap allocations by sending the allocator entry points hooked here through
 * noteAllocation, which adds one to gCount while gArmed is set. The build picks one of two routes:
 * under a sanitizer two hooks are registered with its runtime, otherwise malloc and its relatives
 * are redefined and pass the request on to glibc. arm and disarm open and close the counting
 * window on the same process-wide state, so windows can't nest: a second arm starts the count
 * again from zero.
 */
#include "AllocationCounter.h"

#include <atomic>
#include <cstddef>

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
#define WEXLO_SANITIZED_ALLOCATOR 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define WEXLO_SANITIZED_ALLOCATOR 1
#endif

namespace {
std::atomic<bool> gArmed{false};
std::atomic<int64_t> gCount{0};

// Runs inside the allocator, so it must not allocate, or it would call itself without end.
inline void noteAllocation() noexcept {
    if (gArmed.load(std::memory_order_relaxed)) {
        gCount.fetch_add(1, std::memory_order_relaxed);
    }
}
}  // namespace

#if defined(WEXLO_SANITIZED_ALLOCATOR)

// Declared here because the sanitizer headers are not always installed with the runtime.
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*mallocHook)(const volatile void*, size_t),
                                                         void (*freeHook)(const volatile void*));

namespace {
void mallocHook(const volatile void*, size_t) { noteAllocation(); }
void freeHook(const volatile void*) {}
const int gHooksInstalled = __sanitizer_install_malloc_and_free_hooks(mallocHook, freeHook);
}  // namespace

#else

// glibc's own entry points, which its public malloc family forwards to.
extern "C" {
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* pointer, size_t size);
void* __libc_memalign(size_t alignment, size_t size);
void __libc_free(void* pointer);

void* malloc(size_t size) {
    noteAllocation();
    return __libc_malloc(size);
}
void* calloc(size_t count, size_t size) {
    noteAllocation();
    return __libc_calloc(count, size);
}
// Counts one per call, even when the block shrinks or stays in place.
void* realloc(void* pointer, size_t size) {
    noteAllocation();
    return __libc_realloc(pointer, size);
}
void* memalign(size_t alignment, size_t size) {
    noteAllocation();
    return __libc_memalign(alignment, size);
}
void* aligned_alloc(size_t alignment, size_t size) {
    noteAllocation();
    return __libc_memalign(alignment, size);
}
// Reports failure by return value and then leaves *result unwritten.
int posix_memalign(void** result, size_t alignment, size_t size) {
    noteAllocation();
    void* pointer = __libc_memalign(alignment, size);
    if (pointer == nullptr) {
        return 12;  // ENOMEM
    }
    *result = pointer;
    return 0;
}
void free(void* pointer) { __libc_free(pointer); }
}

#endif

namespace wexlo::testing {

void AllocationCounter::arm() noexcept {
    // Zeroed before the flag goes up, so no allocation counted in this window is wiped.
    gCount.store(0, std::memory_order_relaxed);
    gArmed.store(true, std::memory_order_relaxed);
}

int64_t AllocationCounter::disarm() noexcept {
    gArmed.store(false, std::memory_order_relaxed);
    return gCount.load(std::memory_order_relaxed);
}

}  // namespace wexlo::testing
