#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

#include "NCCore/Realtime/FixedSampleFIFO.h"
#include "NCCore/Realtime/RealtimePCMConverter.h"
#include "SineFit.h"

namespace wexlo {
namespace {

// Measured 1 kHz SNR of the chosen quality level: 112.4 dB up, 114.8 dB down (see
// Benchmarks/Converter). A lost or repeated sample anywhere drops it below 60 dB.
constexpr double kMinimumSNRDecibels = 108.0;

struct Rates {
    double source;
    double destination;
};

std::vector<float> tone(double rate, size_t frames) {
    std::vector<float> samples(frames);
    for (size_t n = 0; n < frames; ++n) {
        samples[n] =
            static_cast<float>(0.5 * std::sin(2.0 * std::numbers::pi * 1000.0 * static_cast<double>(n) / rate));
    }
    return samples;
}

double snrAfterPrime(const RealtimePCMConverter& converter, const std::vector<float>& converted) {
    const auto prime = converter.primeInfo();
    const double primeSeconds = (prime.leadingFrames + prime.trailingFrames) / converter.sourceSampleRate();
    // Skip the prime and 10 ms more; the fit covers the rest.
    const auto skip = static_cast<size_t>(std::ceil((primeSeconds + 0.01) * converter.destinationSampleRate()));
    return testing::sineSNRDecibels(converted.data(), skip, converted.size(), converter.destinationSampleRate(),
                                    1000.0);
}

class ConverterQuality : public ::testing::TestWithParam<Rates> {};

// The capture unit's way: 10 ms device blocks into a FIFO, drained after each block.
TEST_P(ConverterQuality, CaptureStyleStreamKeepsA1kHzSineClean) {
    const Rates rates = GetParam();
    RealtimePCMConverter converter(rates.source, rates.destination, 4096);
    FixedSampleFIFO fifo(8192);
    const size_t block = static_cast<size_t>(std::lround(rates.source / 100.0));
    const size_t blocks = 100;  // one second
    const auto input = tone(rates.source, block * blocks);
    std::vector<float> scratch(static_cast<size_t>(converter.maximumOutputFrames()));
    std::vector<float> converted;
    for (size_t b = 0; b < blocks; ++b) {
        fifo.write(input.data() + b * block, static_cast<int64_t>(block));
        while (fifo.count() > 0) {
            const auto result = converter.convert(fifo, scratch.data(), converter.maximumOutputFrames());
            ASSERT_TRUE(result.succeeded() || result.inputTemporarilyUnavailable()) << result.status;
            converted.insert(converted.end(), scratch.begin(), scratch.begin() + result.outputFrames);
            if (result.inputTemporarilyUnavailable() || result.inputFrames == 0) break;
        }
    }
    // Everything delivered comes out, bar the fraction of a frame still inside the filter phase.
    EXPECT_NEAR(static_cast<double>(converted.size()), rates.destination, 1.0);
    const double snr = snrAfterPrime(converter, converted);
    RecordProperty("snr_db", std::to_string(snr));
    EXPECT_GT(snr, kMinimumSNRDecibels) << rates.source << " -> " << rates.destination;
}

// The playback unit's way: the device asks for 10 ms blocks and the converter pulls input.
TEST_P(ConverterQuality, PlaybackStylePullKeepsA1kHzSineClean) {
    const Rates rates = GetParam();
    RealtimePCMConverter converter(rates.source, rates.destination, 4096);
    struct Source {
        std::vector<float> samples;
        size_t position = 0;
        static int32_t proc(void* context, float* destination, int64_t& frameCount) noexcept {
            auto* self = static_cast<Source*>(context);
            for (int64_t i = 0; i < frameCount; ++i) {
                destination[i] = self->samples[self->position++];
            }
            return 0;
        }
    } source{tone(rates.source, static_cast<size_t>(rates.source) * 2)};
    const auto block = static_cast<int64_t>(std::lround(rates.destination / 100.0));
    std::vector<float> converted(static_cast<size_t>(block) * 100);
    for (size_t offset = 0; offset < converted.size(); offset += static_cast<size_t>(block)) {
        const auto result = converter.convert(Source::proc, &source, converted.data() + offset, block);
        ASSERT_TRUE(result.succeeded());
        ASSERT_EQ(result.outputFrames, block);
    }
    // Pulled input stays in step with the output: no runaway over-request.
    EXPECT_NEAR(static_cast<double>(source.position), rates.source, 2.0);
    EXPECT_GT(snrAfterPrime(converter, converted), kMinimumSNRDecibels) << rates.source << " -> " << rates.destination;
}

INSTANTIATE_TEST_SUITE_P(Rates, ConverterQuality,
                         ::testing::Values(Rates{44100, 48000}, Rates{48000, 44100}, Rates{96000, 48000},
                                           Rates{48000, 16000}, Rates{44099.5, 48000}),
                         [](const auto& info) {
                             auto name = [](double r) {
                                 auto text = std::to_string(static_cast<long>(r));
                                 return r == std::floor(r) ? text : text + "p5";
                             };
                             return name(info.param.source) + "_to_" + name(info.param.destination);
                         });

}  // namespace
}  // namespace wexlo
