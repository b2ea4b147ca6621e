// The 8-bit weight check: a model archive (WEXLO_DFN3_CHECK_MODEL, else the shipped model) keeps
// its SI-SDR with 8-bit product and recurrent weights, to within 0.05 dB of 32-bit weights, on the
// demo clip (against its clean speech) and on the clean speech itself (against the input).
//   WEXLO_DFN3_CHECK_MODEL=PATH ctest --test-dir build/release -R KorvelInt8Check -V
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "Fixtures.h"

namespace {

constexpr double kMaxSiSdrLossDb = 0.05;

std::string modelPath() {
    const char* env = std::getenv("WEXLO_DFN3_CHECK_MODEL");
    if (env && *env) return env;
    return std::string(WEXLO_SOURCE_ROOT) + "/vendor/korvel/models/DeepFilterNet3_onnx.tar.gz";
}

std::vector<float> audio(const char* name) {
    const auto x = readWav16Mono(std::string(WEXLO_SOURCE_ROOT) + "/Tests/fixtures/audio/" + name);
    return std::vector<float>(x.begin(), x.begin() + static_cast<std::ptrdiff_t>(x.size() / 480 * 480));
}

// The whole signal through a processor created with the given weight storage.
std::vector<float> denoise(const std::string& model, const char* precision, const std::vector<float>& x) {
    auto st = createWithWeights(model, precision);
    if (!st) {
        ADD_FAILURE() << model << ": " << df_last_error();
        return {};
    }
    return runFrames(st.get(), x);
}

// The output lags its input by the processor's delay: the lag that best matches the reference,
// searched over the first seconds.
size_t outputLag(const std::vector<float>& y, const std::vector<float>& ref) {
    const size_t window = std::min<size_t>(ref.size() / 2, 4 * 48000), maxLag = 4800;
    size_t best = 0;
    double bestDot = -1e300;
    for (size_t lag = 0; lag <= maxLag && lag + window <= y.size(); ++lag) {
        double dot = 0;
        for (size_t i = 0; i < window; ++i) dot += static_cast<double>(y[i + lag]) * ref[i];
        if (dot > bestDot) {
            bestDot = dot;
            best = lag;
        }
    }
    return best;
}

// Scale-invariant SDR in dB of y (shifted back by lag) against ref, means removed.
double siSdr(const std::vector<float>& y, const std::vector<float>& ref, size_t lag) {
    const size_t n = std::min(ref.size(), y.size() - lag);
    double my = 0, mr = 0;
    for (size_t i = 0; i < n; ++i) {
        my += y[i + lag];
        mr += ref[i];
    }
    my /= static_cast<double>(n);
    mr /= static_cast<double>(n);
    double dot = 0, rr = 0;
    for (size_t i = 0; i < n; ++i) {
        dot += (y[i + lag] - my) * (ref[i] - mr);
        rr += (ref[i] - mr) * (ref[i] - mr);
    }
    const double a = dot / std::max(rr, 1e-20);
    double target = 0, residual = 0;
    for (size_t i = 0; i < n; ++i) {
        const double t = a * (ref[i] - mr), e = (y[i + lag] - my) - t;
        target += t * t;
        residual += e * e;
    }
    return 10.0 * std::log10(std::max(target, 1e-20) / std::max(residual, 1e-20));
}

}  // namespace

TEST(KorvelInt8Check, KeepsTheSiSdrOfFloatWeights) {
    const std::string model = modelPath();
    const std::vector<float> noisy = audio("demo_noisy.wav"), clean = audio("demo_clean.wav");
    ASSERT_GT(noisy.size(), 48000u);
    ASSERT_EQ(noisy.size(), clean.size());
    struct Case {
        const char* name;
        const std::vector<float>& input;
    };
    for (const Case& c : {Case{"demo clip", noisy}, Case{"clean speech", clean}}) {
        const std::vector<float> full = denoise(model, "fp32", c.input), ints = denoise(model, "int8", c.input);
        ASSERT_EQ(full.size(), c.input.size());
        ASSERT_EQ(ints.size(), c.input.size());
        EXPECT_NE(full, ints) << "the two storages gave the same output";
        const size_t lag = outputLag(full, clean);
        const double a = siSdr(full, clean, lag), b = siSdr(ints, clean, lag);
        std::printf("%s: %s, SI-SDR fp32 %.3f dB, int8 %.3f dB, int8 - fp32 %+.3f dB (lag %zu samples)\n",
                    model.c_str(), c.name, a, b, b - a, lag);
        // A misaligned reference would make both figures meaningless and their difference small.
        EXPECT_GT(a, 3.0) << c.name << ": the output does not line up with the clean speech";
        EXPECT_LE(std::fabs(b - a), kMaxSiSdrLossDb) << c.name;
    }
}
