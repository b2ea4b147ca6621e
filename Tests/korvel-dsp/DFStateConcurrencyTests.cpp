/*
 * Builds and uses DFState objects on four threads at once and checks that each one reproduces a
 * constant input. The threads only count their successes; the main thread judges the counts after
 * joining them.
 */
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "korvel/DFState.h"

namespace korvel {
namespace {

// Plans are made and destroyed under one process-wide lock; states built on several threads
// at once must each come out working.
TEST(DFStateConcurrencyTest, StatesBuiltOnManyThreadsWork) {
    constexpr int kThreads = 4;
    std::vector<int> ok(kThreads, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t, &ok] {
            // Mixes two transform sizes, so different plans are made and destroyed side by side.
            const std::size_t fft = t % 2 == 0 ? 960 : 512;
            for (int round = 0; round < 3; ++round) {
                DFState state(48000, fft, fft / 2, 16, 2);
                std::vector<float> x(fft, 0.25f);
                std::vector<Complex32> spec(fft / 2 + 1);
                std::vector<float> y(fft / 2);
                state.frame_analysis(std::span(x).first(fft / 2), spec);
                state.frame_synthesis(spec, y);
                state.frame_analysis(std::span(x).subspan(fft / 2), spec);
                state.frame_synthesis(spec, y);
                // The second output is the first half of the input, delayed by one hop. Each
                // thread writes only its own element, so no lock is needed.
                ok[static_cast<std::size_t>(t)] += std::abs(y[3] - 0.25f) < 1e-5f ? 1 : 0;
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    for (int t = 0; t < kThreads; ++t) {
        EXPECT_EQ(ok[static_cast<std::size_t>(t)], 3) << "thread " << t;
    }
}

}  // namespace
}  // namespace korvel
