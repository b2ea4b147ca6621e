// One prepared model shared by threads, each with its own state.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "Npy.h"
#include "TestModels.h"
#include "korvel/onnx/StreamingModel.h"

using korvel::onnx::Dim;
using korvel::onnx::ModelSpec;
using korvel::onnx::StreamingModel;

namespace {

std::vector<float> runStream(const StreamingModel& m, const std::vector<float>& x, int64_t T) {
    auto s = m.new_state();
    std::vector<float> trace, in(m.input_size(0)), out(m.output_size(0));
    for (int64_t n = 0; n < T; ++n) {
        // x is [1, S, 8]: frame n is a contiguous row.
        std::copy(x.begin() + n * 8, x.begin() + (n + 1) * 8, in.begin());
        const float* ip[] = {in.data()};
        float* op[] = {out.data()};
        m.run(*s, ip, op);
        trace.insert(trace.end(), out.begin(), out.end());
    }
    return trace;
}

TEST(SharedModel, ThreadsWithTheirOwnStatesAgree) {
    const auto dir = std::filesystem::path(WEXLO_SOURCE_ROOT) / "Tests/fixtures/korvel/ops/squeezed_gru";
    std::ifstream f(dir / "model.onnx", std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    auto m = StreamingModel::create(
        ModelSpec{ss.str(), {{"x", {Dim::fixed(1), Dim::stream(), Dim::fixed(8)}}}, {"y"}, nullptr});
    const int64_t T = 64;
    const auto x = testmodels::randomData(static_cast<size_t>(8 * T), 5);
    const auto expected = runStream(*m, x, T);
    std::vector<std::vector<float>> got(2);
    std::thread a([&] { got[0] = runStream(*m, x, T); });
    std::thread b([&] { got[1] = runStream(*m, x, T); });
    a.join();
    b.join();
    EXPECT_EQ(got[0], expected);
    EXPECT_EQ(got[1], expected);
}

}  // namespace
