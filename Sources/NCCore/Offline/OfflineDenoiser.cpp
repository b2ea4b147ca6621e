#include "NCCore/Offline/OfflineDenoiser.h"

#include <stdlib.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <vector>

#include "NCCore/Audio/AudioMath.h"
#include "NCCore/Engines/EngineFactory.h"
#include "NCCore/Offline/MixdownWatch.h"
#include "NCCore/Offline/SoundFile.h"
#include "NCCore/Realtime/RealtimePCMConverter.h"

namespace wexlo {

namespace fs = std::filesystem;

namespace {

constexpr int64_t blockFrames = 4800;
constexpr double engineRate = 48000.0;

struct PullSource {
    const std::function<int64_t(float*, int64_t)>* pull;
    std::vector<float> buffer = std::vector<float>(blockFrames);
    int64_t position = 0;
    int64_t count = 0;
    bool ended = false;
};

// Past the end of the input it gives zeros, which flush the filter's delayed tail.
int32_t pullInput(void* context, float* destination, int64_t& frameCount) {
    auto& source = *static_cast<PullSource*>(context);
    if (source.position == source.count && !source.ended) {
        source.count = (*source.pull)(source.buffer.data(), blockFrames);
        source.position = 0;
        source.ended = source.count == 0;
    }
    if (source.ended) {
        std::fill_n(destination, frameCount, 0.0f);
        return 0;
    }
    frameCount = std::min(frameCount, source.count - source.position);
    std::copy_n(source.buffer.data() + source.position, frameCount, destination);
    source.position += frameCount;
    return 0;
}

// A private folder for the 48 kHz intermediates, removed with everything in it.
class ScratchFolder {
public:
    ScratchFolder() {
        std::string pattern = (fs::temp_directory_path() / "wexlo-denoise.XXXXXX").string();
        if (!mkdtemp(pattern.data()))
            throw std::runtime_error("Cannot create a temporary folder in " + fs::temp_directory_path().string());
        path_ = pattern;
    }
    ~ScratchFolder() {
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

}  // namespace

void OfflineDenoiser::resample(RealtimePCMConverter& converter, int64_t skip, int64_t outputLength,
                               const std::function<int64_t(float*, int64_t)>& pull,
                               const std::function<void(const float*, int64_t)>& push) {
    PullSource source{&pull};
    const int64_t capacity = std::min<int64_t>(converter.maximumOutputFrames(), blockFrames);
    std::vector<float> output(static_cast<size_t>(capacity));
    int64_t pushed = 0;
    while (pushed < outputLength) {
        const auto result = converter.convert(pullInput, &source, output.data(), capacity);
        if (!result.succeeded()) {
            throw RealtimePCMConverterError::osStatus("converting the sample rate", result.status);
        }
        const int64_t dropped = std::min(skip, result.outputFrames);
        skip -= dropped;
        const int64_t count = std::min(result.outputFrames - dropped, outputLength - pushed);
        if (count > 0) push(output.data() + dropped, count);
        pushed += std::max<int64_t>(count, 0);
    }
}

OfflineDenoiser::Skips OfflineDenoiser::alignedSkips(double rate, int64_t upLatency, int64_t downLatency) {
    // The up converter's delay, in 48 kHz samples, is rarely whole; dropping S1 of them leaves
    // `pre` = delay - S1 in the intermediate file. The way back then lags by
    // (downLatency + pre) * rate / 48000 output samples, which S2 must drop exactly: so S1 is
    // picked, among the candidates that drop no audio, where that lag is closest to whole.
    const double upDelay = static_cast<double>(upLatency) * engineRate / rate;
    const auto latest = static_cast<int64_t>(std::floor(upDelay));
    Skips best{latest, 0, 0.0, 2.0};
    for (int64_t s1 = latest; s1 >= std::max<int64_t>(0, latest - 480); --s1) {
        const double pre = upDelay - static_cast<double>(s1);
        const double lag = (static_cast<double>(downLatency) + pre) * rate / engineRate;
        const double miss = std::abs(lag - std::round(lag));
        if (miss < best.residual - 1e-9) best = {s1, std::llround(lag), pre, miss};
        if (miss < 1e-6) break;
    }
    return best;
}

OfflineDenoiser::Result OfflineDenoiser::process(const fs::path& inputPath, const fs::path& outputPath,
                                                 EngineKind engine, const std::optional<std::string>& dfn3ModelPath) {
    EngineRuntime runtime = EngineFactory::make(engine, dfn3ModelPath);
    return process(inputPath, outputPath, *runtime.frameSuppressor());
}

OfflineDenoiser::Result OfflineDenoiser::process(const fs::path& inputPath, const fs::path& outputPath,
                                                 FrameSuppressor& suppressor) {
    WAVProcessor::requireDistinctPaths(inputPath, outputPath);
    double rate = 0.0;
    int64_t channels = 0;
    int64_t length = 0;
    {
        SoundFile probe = SoundFile::openForReading(inputPath);
        rate = probe.sampleRate();
        channels = probe.channels();
        length = probe.frames();
    }
    if (rate == engineRate) {
        Result result{WAVProcessor::process(inputPath, outputPath, suppressor), rate, 0};
        result.outputSamples = result.summary.samplesWritten;
        return result;
    }
    // The same order of checks as the 48 kHz path, with the converter's limits in place of the
    // fixed rate.
    if (channels != 1 && channels != 2) throw WAVProcessor::ProcessError::unsupportedChannelCount(channels);
    if (length <= 0) throw WAVProcessor::ProcessError::emptyFile(inputPath.string());
    std::unique_ptr<RealtimePCMConverter> toEngine, fromEngine;
    try {
        toEngine = std::make_unique<RealtimePCMConverter>(rate, engineRate, blockFrames);
        fromEngine = std::make_unique<RealtimePCMConverter>(engineRate, rate, blockFrames);
    } catch (const RealtimePCMConverterError&) {
        throw std::runtime_error("Input WAV is " + formatRate(rate) +
                                 " Hz, a rate the sample-rate converter cannot take to 48000 Hz and back.");
    }
    const Skips skips = alignedSkips(rate, toEngine->primeInfo().leadingFrames, fromEngine->primeInfo().leadingFrames);

    ScratchFolder scratch;
    const fs::path upPath = scratch.path() / "input-48k.wav";
    const fs::path processedPath = scratch.path() / "denoised-48k.wav";

    SoundFile reader = SoundFile::openForReading(inputPath);
    std::vector<float> interleaved(static_cast<size_t>(blockFrames * channels));
    MixdownWatch mixdown(channels);
    SoundFile up = SoundFile::createFloat(upPath, static_cast<int>(engineRate), 1);
    // Mixed to mono before converting: the processor would take the same mean of the channels.
    // Long enough that the way back meets real audio, not the zeros after it, up to its end.
    resample(
        *toEngine, skips.first, std::llround(static_cast<double>(length) * engineRate / rate + skips.preroll) + 1,
        [&](float* mono, int64_t n) {
            const int64_t got = reader.readFrames(interleaved.data(), std::min(n, blockFrames));
            AudioMath::downmixInterleaved(interleaved.data(), channels, got, mono);
            mixdown.add(interleaved.data(), got, mono);
            return got;
        },
        [&](const float* samples, int64_t n) { up.writeFrames(samples, n); });
    up.close();
    if (const auto cancelled = mixdown.warning()) std::fprintf(stderr, "%s\n", cancelled->c_str());

    Result result{WAVProcessor::process(upPath, processedPath, suppressor), rate, 0};
    result.summary.inputChannels = channels;

    SoundFile processed = SoundFile::openForReading(processedPath);
    SoundFile writer = SoundFile::createFloat(outputPath, static_cast<int>(rate), 1);
    resample(
        *fromEngine, skips.second, length,
        [&](float* mono, int64_t n) { return processed.readFrames(mono, std::min(n, blockFrames)); },
        [&](const float* samples, int64_t n) { writer.writeFrames(samples, n); });
    writer.close();
    result.outputSamples = length;
    return result;
}

}  // namespace wexlo
