// The rnnoise engine against the RNNoise library this build links.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "../Support/SignalMetrics.h"
#include "NCCore/Engines/RNNoiseSuppressor.h"

namespace wexlo {
namespace {

// Runs whole frames of `input` through a fresh engine; the tail that does not fill a frame is dropped.
std::vector<float> denoise(const std::vector<float>& input, std::vector<float>* probabilities = nullptr) {
    RNNoiseSuppressor suppressor;
    std::vector<float> output(input.size() / 480 * 480);
    std::copy_n(input.begin(), output.size(), output.begin());
    RTProcessor processor = suppressor.rtProcessor();
    for (size_t at = 0; at < output.size(); at += 480) {
        processor.process(output.data() + at, 480);
        if (probabilities) probabilities->push_back(suppressor.lastVoiceProbability());
    }
    return output;
}

TEST(RNNoiseLibrary, ReportsItsIdentity) {
    RNNoiseSuppressor suppressor;  // the library itself must say 480, or this throws
    EXPECT_EQ(suppressor.name(), "rnnoise");
    EXPECT_EQ(suppressor.latencySamples(), 480);
}

// The engine's latencySamples must be the delay the library really has: the offline processor
// drops exactly that many samples and the live latency estimate counts it.
TEST(RNNoiseLibrary, LatencyIsTheMeasuredDelay) {
    const std::vector<float> noisy = testing::readChannel0(testing::fixture("demo_noisy.wav"));
    const std::vector<float> clean = testing::readChannel0(testing::fixture("demo_clean.wav"));
    const std::vector<float> output = denoise(noisy);
    // 1.5 s of speech is plenty and keeps sanitizer runs quick.
    auto speech = [](const std::vector<float>& v) { return std::vector<float>(v.begin() + 24000, v.begin() + 96000); };
    const int64_t latency = RNNoiseSuppressor().latencySamples();
    EXPECT_EQ(testing::crossCorrelationPeak(speech(output), speech(noisy), 1000), latency);
    EXPECT_EQ(testing::crossCorrelationPeak(speech(output), speech(clean), 1000), latency);
}

TEST(RNNoiseLibrary, VoiceProbabilityFollowsSpeech) {
    // The committed clip: 0.5 s of noise alone, then speech.
    const std::vector<float> noisy = testing::readChannel0(testing::fixture("demo_noisy.wav"));
    std::vector<float> probabilities;
    denoise(noisy, &probabilities);
    const auto leadIn = std::max_element(probabilities.begin() + 5, probabilities.begin() + 45);
    const auto speech = std::max_element(probabilities.begin() + 60, probabilities.end() - 60);
    EXPECT_LT(*leadIn, 0.5f);
    EXPECT_GT(*speech, 0.9f);
    for (float p : probabilities) {
        ASSERT_GE(p, 0.0f);
        ASSERT_LE(p, 1.0f);
    }
}

TEST(RNNoiseLibrary, RemovesNoiseFromSpeech) {
    const std::vector<float> noisy = testing::readChannel0(testing::fixture("demo_noisy.wav"));
    const std::vector<float> clean = testing::readChannel0(testing::fixture("demo_clean.wav"));
    std::vector<float> output = denoise(noisy);
    output.erase(output.begin(), output.begin() + 480);  // align with the reference
    // Measured: 5.0 dB in, 10.6 dB out. Assert a conservative share of that gain.
    EXPECT_GT(testing::siSdr(output, clean), testing::siSdr(noisy, clean) + 3.0);
}

TEST(RNNoiseLibrary, InstancesAreIndependentAndDeterministic) {
    const std::vector<float> noisy = testing::readChannel0(testing::fixture("demo_noisy.wav"));
    const std::vector<float> first = denoise(noisy);
    // Interleave two live denoisers frame by frame: neither may disturb the other.
    RNNoiseSuppressor a, b;
    std::vector<float> outA(first.size()), outB(first.size());
    std::copy_n(noisy.begin(), first.size(), outA.begin());
    std::copy_n(noisy.begin(), first.size(), outB.begin());
    for (size_t at = 0; at < first.size(); at += 480) {
        a.process(outA.data() + at, 480);
        b.process(outB.data() + at, 480);
    }
    EXPECT_EQ(outA, first);
    EXPECT_EQ(outB, first);
}

// Bytes of address space this process has mapped.
rlim_t mappedBytes() {
    std::ifstream status("/proc/self/status");
    for (std::string key; status >> key;) {
        rlim_t kilobytes = 0;
        if (key == "VmSize:" && status >> kilobytes) return kilobytes * 1024;
    }
    return 0;
}

// The WebAssembly build reserves 8 GiB of address space per denoiser for guard pages around its
// memory. Where a limit forbids that, building the engine must fail with an InitError instead of
// ending the process.
TEST(RNNoiseLibraryDeathTest, AddressSpaceLimitIsAnErrorNotACrash) {
#ifndef WEXLO_RNNOISE_WEBASSEMBLY
    GTEST_SKIP() << "a native RNNoise reserves nothing";
#endif
    EXPECT_EXIT(
        {
            rlimit limit{};
            getrlimit(RLIMIT_AS, &limit);
            limit.rlim_cur = mappedBytes() + (rlim_t{1} << 30);
            if (mappedBytes() == 0 || setrlimit(RLIMIT_AS, &limit) != 0) std::_Exit(10);
            if (RNNoiseLibrary::linked().create(nullptr) != nullptr) std::_Exit(11);
            try {
                RNNoiseSuppressor suppressor;
                std::_Exit(12);
            } catch (const RNNoiseSuppressor::InitError&) {
                std::_Exit(0);
            }
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace wexlo
