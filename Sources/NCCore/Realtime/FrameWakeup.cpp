#include "NCCore/Realtime/FrameWakeup.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

namespace wexlo {

static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t) && std::atomic<uint32_t>::is_always_lock_free,
              "the futex word must be a plain 32-bit integer");

namespace {

uint32_t* futexWord(std::atomic<uint32_t>& word) { return reinterpret_cast<uint32_t*>(&word); }

}  // namespace

void FrameWakeup::prepareWait() { state_.exchange(kWaiting, std::memory_order_acq_rel); }

void FrameWakeup::cancelWait() { state_.store(kIdle, std::memory_order_relaxed); }

bool FrameWakeup::wait(std::chrono::microseconds timeout) {
    const auto micros = timeout.count() > 0 ? timeout.count() : 0;
    timespec relative{static_cast<time_t>(micros / 1000000), static_cast<long>((micros % 1000000) * 1000)};
    // Returns at once when a producer already swapped the word back to idle; EINTR and spurious
    // returns are fine, the caller looks at the ring again either way.
    syscall(SYS_futex, futexWord(state_), FUTEX_WAIT_PRIVATE, kWaiting, &relative, nullptr, 0);
    return state_.exchange(kIdle, std::memory_order_relaxed) == kIdle;
}

void FrameWakeup::notifyIfWaiting(bool frameReady) {
    if (frameReady) wakeIfWaiting();
}

void FrameWakeup::wake() { wakeIfWaiting(); }

void FrameWakeup::wakeIfWaiting() {
    // Always a read-modify-write, even when nobody waits: that is what orders the caller's ring
    // write against the waiter's announcement (see the header). Only the one who swaps the word
    // away from waiting claims the wake-up: one system call per wait at most.
    if (state_.exchange(kIdle, std::memory_order_acq_rel) != kWaiting) return;
    syscall(SYS_futex, futexWord(state_), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
    wakeCalls_.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace wexlo
