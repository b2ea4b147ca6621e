#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

namespace wexlo {

// Lets the processing thread sleep until the capture side has a frame for it, instead of polling.
//
// Threads: one waiter (the processing thread) calls prepareWait, wait and cancelWait; one
// producer (the capture IO thread) calls notifyIfWaiting after each ring write; the control side
// may call wake at any time (stop requests). No call allocates or locks; notifyIfWaiting makes a
// system call only when the waiter has announced itself, so most capture callbacks make none.
//
// Handshake, so that no wake-up is lost between the waiter's last look at the ring and its sleep:
//   waiter:   prepareWait(); if (ring has a frame) cancelWait(); else wait(timeout);
//   producer: ring.write(...); notifyIfWaiting(ring has a frame);
// Both sides swap the state word with an acquire-release exchange, the waiter's announcement
// before it reads the ring and the producer's check after its write. The two exchanges are
// ordered one way or the other: either the producer's comes second and finds the waiter
// announced (and wakes it), or the waiter's comes second and synchronises with the producer's,
// so its look at the ring sees the frame. Stop requests (wake) work the same way for the stop
// flag. No standalone fences, which ThreadSanitizer cannot follow.
class FrameWakeup {
public:
    FrameWakeup() = default;
    FrameWakeup(const FrameWakeup&) = delete;
    FrameWakeup& operator=(const FrameWakeup&) = delete;

    // Waiter: announce the intention to sleep; read the ring afterwards.
    void prepareWait();
    // Waiter: the ring had work after all.
    void cancelWait();
    // Waiter: sleeps until woken or until `timeout` passes, unless already woken since
    // prepareWait. True when a wake-up ended the wait.
    bool wait(std::chrono::microseconds timeout);

    // Producer: wakes the waiter when `frameReady` and it has announced itself. `frameReady` is
    // taken after the ring write; callers that compute it cheaply pass it straight in.
    void notifyIfWaiting(bool frameReady);
    // Any thread: wakes the waiter if it sleeps (stop requests).
    void wake();

    // Diagnostics: wake-ups that made a system call.
    uint64_t wakeCalls() const { return wakeCalls_.load(std::memory_order_relaxed); }

private:
    static constexpr uint32_t kIdle = 0;
    static constexpr uint32_t kWaiting = 1;

    void wakeIfWaiting();

    // The futex word: kWaiting between prepareWait and the end of the wait, unless a producer
    // has claimed the wake-up by swapping it back to kIdle.
    alignas(64) std::atomic<uint32_t> state_{kIdle};
    std::atomic<uint64_t> wakeCalls_{0};
};

}  // namespace wexlo
