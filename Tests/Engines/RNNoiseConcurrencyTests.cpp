// Two routes run RNNoise on two render threads at once; their denoisers must share nothing.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>
#include <vector>

#include "../Support/SignalMetrics.h"
#include "NCCore/Engines/RNNoiseSuppressor.h"

namespace wexlo {
namespace {

std::vector<float> denoiseFrames(RNNoiseSuppressor& suppressor, const std::vector<float>& input, size_t frames) {
    std::vector<float> output(input.begin(), input.begin() + static_cast<std::ptrdiff_t>(frames * 480));
    RTProcessor processor = suppressor.rtProcessor();
    for (size_t at = 0; at < output.size(); at += 480) processor.process(output.data() + at, 480);
    return output;
}

TEST(RNNoiseConcurrency, TwoThreadsMatchTheSequentialResult) {
    const std::vector<float> noisy = testing::readChannel0(testing::fixture("demo_noisy.wav"));
    const size_t frames = 40;
    RNNoiseSuppressor reference;
    const std::vector<float> expected = denoiseFrames(reference, noisy, frames);

    // Built on this thread, run on others, as the pipeline does.
    RNNoiseSuppressor send, receive;
    std::vector<float> sendOut, receiveOut;
    std::thread t1([&] { sendOut = denoiseFrames(send, noisy, frames); });
    std::thread t2([&] { receiveOut = denoiseFrames(receive, noisy, frames); });
    // Construction and destruction may happen while another route is running.
    for (int i = 0; i < 3; ++i) RNNoiseSuppressor extra;
    t1.join();
    t2.join();
    EXPECT_EQ(sendOut, expected);
    EXPECT_EQ(receiveOut, expected);
}

}  // namespace
}  // namespace wexlo
