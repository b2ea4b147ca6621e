// df_process_frame runs on the processing thread: it must not allocate. Counts C++ allocations
// made on this thread while frames in every regime are processed.
#include <gtest/gtest.h>

#include <cstdlib>
#include <new>

#include "Fixtures.h"

// The replacement pair below is malloc/free on purpose.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {
thread_local bool counting = false;
thread_local size_t allocations = 0;
}  // namespace

void* operator new(std::size_t size) {
    if (counting) ++allocations;
    if (void* p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

TEST(DfProcessorAllocation, ProcessFrameAllocatesNothing) {
    for (const char* archive : {"dfn3_identity.tar.gz", "dfn3_lsnr_low.tar.gz", "dfn3_lsnr_high.tar.gz"}) {
        for (float limit : {100.0f, 12.0f, 0.0f}) {
            DFState* st = df_create(designedArchive(archive).c_str(), limit, nullptr);
            ASSERT_NE(st, nullptr) << df_last_error();
            std::vector<float> x = noiseSignal(480 * 12), y(480);
            x.resize(480 * 24, 0.0f);  // then digital silence, into the skipped regime
            x[5] = 1.0f;               // a clipping sample (no logger: nothing is formatted)
            counting = true;
            for (size_t at = 0; at < x.size(); at += 480) df_process_frame(st, x.data() + at, y.data());
            counting = false;
            EXPECT_EQ(allocations, 0u) << archive << " at " << limit << " dB";
            allocations = 0;
            df_free(st);
        }
    }
}
