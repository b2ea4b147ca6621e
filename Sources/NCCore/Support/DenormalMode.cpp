#include "NCCore/Support/DenormalMode.h"

#if defined(__x86_64__) || defined(__i386__)
#include <xmmintrin.h>
#define WEXLO_HAS_MXCSR 1
#endif

namespace wexlo {
namespace {

#ifdef WEXLO_HAS_MXCSR
constexpr unsigned kFlushToZero = 0x8000;
constexpr unsigned kDenormalsAreZero = 0x0040;
constexpr unsigned kBoth = kFlushToZero | kDenormalsAreZero;
#endif

thread_local bool flushSetOnThisThread = false;

}  // namespace

void flushDenormalsOnThisThread() noexcept {
#ifdef WEXLO_HAS_MXCSR
    _mm_setcsr(_mm_getcsr() | kBoth);
#endif
    flushSetOnThisThread = true;
}

void flushDenormalsOnceOnThisThread() noexcept {
    if (!flushSetOnThisThread) flushDenormalsOnThisThread();
}

bool denormalsFlushedOnThisThread() noexcept {
#ifdef WEXLO_HAS_MXCSR
    return (_mm_getcsr() & kBoth) == kBoth;
#else
    return false;
#endif
}

ScopedDenormalFlush::ScopedDenormalFlush() noexcept {
#ifdef WEXLO_HAS_MXCSR
    saved_ = _mm_getcsr();
    _mm_setcsr(saved_ | kBoth);
#endif
}

ScopedDenormalFlush::~ScopedDenormalFlush() {
#ifdef WEXLO_HAS_MXCSR
    _mm_setcsr((_mm_getcsr() & ~kBoth) | (saved_ & kBoth));
#endif
}

}  // namespace wexlo
