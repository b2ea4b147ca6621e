// The per-frame operations run on the processing thread: none of them may allocate. Counts
// C++ allocations made on this thread while a whole frame goes through every operation.
#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <new>
#include <vector>

#include "korvel/DFState.h"

// The replacement pair below is malloc/free on purpose.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {
thread_local bool counting = false;
thread_local std::size_t allocations = 0;
}  // namespace

void* operator new(std::size_t size) {
    if (counting) {
        ++allocations;
    }
    if (void* p = std::malloc(size != 0 ? size : 1)) {
        return p;
    }
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace korvel {
namespace {

TEST(DFStateAllocationTest, FrameOperationsAllocateNothing) {
    constexpr std::size_t kOrder = 5;
    DFState state(48000, 960, 480, 32, 2);
    state.init_mean_norm_state();
    state.init_unit_norm_state(96);
    std::vector<float> input(480, 0.1f);
    std::vector<float> output(480);
    std::vector<Complex32> spec(481);
    std::vector<Complex32> noisy(481);
    std::vector<float> erb(32);
    std::vector<Complex32> feat(96);
    std::vector<float> gains(32, 0.5f);
    std::vector<Complex32> coefs(96 * kOrder, Complex32{0.2f, 0.1f});
    std::array<std::vector<Complex32>, kOrder> history;
    std::array<const Complex32*, kOrder> views{};
    for (std::size_t k = 0; k < kOrder; ++k) {
        history[k].assign(481, Complex32{0.3f, -0.3f});
        views[k] = history[k].data();
    }

    counting = true;
    for (int frame = 0; frame < 4; ++frame) {
        state.frame_analysis(input, noisy);
        state.feat_erb(noisy, 0.99f, erb);
        state.feat_spec(std::span(noisy).first(96), 0.99f, feat);
        std::copy(noisy.begin(), noisy.end(), spec.begin());
        apply_erb_gains(spec, gains, state.erb_widths());
        df(views, 1, coefs, 96, kOrder, 481, spec);
        post_filter(noisy, spec, 0.02f);
        state.frame_synthesis(spec, output);
    }
    counting = false;
    EXPECT_EQ(allocations, 0u);
}

}  // namespace
}  // namespace korvel
