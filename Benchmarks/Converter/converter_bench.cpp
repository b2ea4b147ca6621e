// Cost of one 10 ms device block through the realtime converter, and the quality/cost table of
// the resampler's quality levels that fixed RealtimePCMConverter::resamplerQuality.
#include <benchmark/benchmark.h>
#include <speex/speex_resampler.h>

#include <cmath>
#include <numbers>
#include <vector>

#include "../../Tests/Converter/SineFit.h"
#include "NCCore/Realtime/FixedSampleFIFO.h"
#include "NCCore/Realtime/RealtimePCMConverter.h"

namespace {

using wexlo::RealtimePCMConverter;

std::vector<float> sine(double rate, size_t frames, double frequency = 1000.0) {
    std::vector<float> samples(frames);
    for (size_t n = 0; n < frames; ++n) {
        samples[n] =
            static_cast<float>(0.5 * std::sin(2.0 * std::numbers::pi * frequency * static_cast<double>(n) / rate));
    }
    return samples;
}

// Endless 1 kHz tone for pull-side input (the playback unit's shape: the converter asks).
struct ToneSource {
    std::vector<float> period;  // whole number of cycles so the loop is seamless
    size_t position = 0;

    static int32_t proc(void* context, float* destination, int64_t& frameCount) noexcept {
        auto* self = static_cast<ToneSource*>(context);
        for (int64_t i = 0; i < frameCount; ++i) {
            destination[i] = self->period[self->position];
            self->position = (self->position + 1) % self->period.size();
        }
        return 0;
    }
};

// Playback shape: one device block of output per call, input pulled on demand.
void BM_PullDeviceBlock(benchmark::State& state) {
    const double source = static_cast<double>(state.range(0));
    const double destination = static_cast<double>(state.range(1));
    RealtimePCMConverter converter(source, destination, 4096);
    ToneSource tone{sine(source, static_cast<size_t>(source / 10.0))};
    const int64_t block = static_cast<int64_t>(std::lround(destination / 100.0));
    std::vector<float> output(static_cast<size_t>(block));
    for (auto _ : state) {
        auto result = converter.convert(ToneSource::proc, &tone, output.data(), block);
        benchmark::DoNotOptimize(result);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_PullDeviceBlock)->Args({48000, 44100})->Args({44100, 48000})->Unit(benchmark::kMicrosecond);

// Capture shape: one device block pushed into the FIFO, then drained like the capture unit.
void BM_FIFODeviceBlock(benchmark::State& state) {
    const double source = static_cast<double>(state.range(0));
    const double destination = static_cast<double>(state.range(1));
    RealtimePCMConverter converter(source, destination, 4096);
    wexlo::FixedSampleFIFO fifo(8192);
    const size_t block = static_cast<size_t>(std::lround(source / 100.0));
    const std::vector<float> input = sine(source, block);
    std::vector<float> output(static_cast<size_t>(converter.maximumOutputFrames()));
    for (auto _ : state) {
        fifo.write(input.data(), static_cast<int64_t>(block));
        while (fifo.count() > 0) {
            auto result = converter.convert(fifo, output.data(), converter.maximumOutputFrames());
            benchmark::DoNotOptimize(result);
            if (result.inputTemporarilyUnavailable() || result.inputFrames == 0) break;
        }
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_FIFODeviceBlock)->Args({44100, 48000})->Args({48000, 44100})->Unit(benchmark::kMicrosecond);

// Every quality level on the same 10 ms block, with the 1 kHz SNR and delay it buys.
void BM_ResamplerQuality(benchmark::State& state) {
    const int quality = static_cast<int>(state.range(0));
    const spx_uint32_t source = static_cast<spx_uint32_t>(state.range(1));
    const spx_uint32_t destination = static_cast<spx_uint32_t>(state.range(2));
    int error = 0;
    SpeexResamplerState* resampler = speex_resampler_init(1, source, destination, quality, &error);

    // Quality: one second of tone per frequency, SNR measured after the filter delay. 1 kHz is
    // the acceptance figure; 19 kHz shows the band edge, where low levels fall apart.
    std::vector<float> converted(destination + 64);
    for (const double frequency : {1000.0, 19000.0}) {
        const std::vector<float> input = sine(source, source, frequency);
        speex_resampler_reset_mem(resampler);
        spx_uint32_t inLength = source;
        spx_uint32_t outLength = static_cast<spx_uint32_t>(converted.size());
        speex_resampler_process_float(resampler, 0, input.data(), &inLength, converted.data(), &outLength);
        const size_t skip = static_cast<size_t>(speex_resampler_get_output_latency(resampler)) + destination / 100;
        state.counters[frequency == 1000.0 ? "snr_1k_db" : "snr_19k_db"] = wexlo::testing::sineSNRDecibels(
            converted.data(), skip, outLength - destination / 100, destination, frequency);
    }
    state.counters["delay_ms"] = 1000.0 * speex_resampler_get_input_latency(resampler) / source;
    const std::vector<float> input = sine(source, source);

    speex_resampler_reset_mem(resampler);
    const spx_uint32_t block = source / 100;
    for (auto _ : state) {
        spx_uint32_t in = block;
        spx_uint32_t out = static_cast<spx_uint32_t>(converted.size());
        speex_resampler_process_float(resampler, 0, input.data(), &in, converted.data(), &out);
        benchmark::DoNotOptimize(converted.data());
        benchmark::ClobberMemory();
    }
    speex_resampler_destroy(resampler);
}
BENCHMARK(BM_ResamplerQuality)
    ->ArgsProduct({benchmark::CreateDenseRange(0, 10, 1), {44100}, {48000}})
    ->ArgsProduct({benchmark::CreateDenseRange(0, 10, 1), {48000}, {44100}})
    ->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
