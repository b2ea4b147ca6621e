#pragma once

namespace wexlo {

// Flush-to-zero and denormals-are-zero for the calling thread's float arithmetic. Denormal
// samples (a fading tail, a decaying filter state) make the engines' arithmetic many times
// slower on x86; at audio levels they are inaudible, so they are treated as zero. Elsewhere these
// do nothing. All of them are realtime-safe.

// For a thread that runs an engine from its start.
void flushDenormalsOnThisThread() noexcept;
// For callbacks on threads we do not own: the first call on a thread sets the mode.
void flushDenormalsOnceOnThisThread() noexcept;
// Whether both modes are on for the calling thread (false where they do not exist).
bool denormalsFlushedOnThisThread() noexcept;

// Sets the modes for one call on a caller's thread and restores what was there before.
class ScopedDenormalFlush {
public:
    ScopedDenormalFlush() noexcept;
    ~ScopedDenormalFlush();
    ScopedDenormalFlush(const ScopedDenormalFlush&) = delete;
    ScopedDenormalFlush& operator=(const ScopedDenormalFlush&) = delete;

private:
    unsigned saved_ = 0;
};

}  // namespace wexlo
