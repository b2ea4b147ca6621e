#include "NCCore/Offline/WAVProcessor.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <system_error>
#include <vector>

#include "AudioHAL/Precondition.h"
#include "NCCore/Audio/AudioMath.h"
#include "NCCore/Audio/NCAudioFormat.h"
#include "NCCore/Engines/EngineFactory.h"
#include "NCCore/Offline/MixdownWatch.h"
#include "NCCore/Offline/SoundFile.h"
#include "NCCore/Realtime/SampleGuard.h"
#include "NCCore/Support/DenormalMode.h"

namespace wexlo {

namespace {
constexpr int64_t frameSize = NCAudioFormat::frameSize;
constexpr int64_t blockFrames = 48000;  // read and write one second at a time
constexpr int outputRate = 48000;

// Absolute, lexically normal, every symbolic link of the existing part resolved.
std::filesystem::path standardised(const std::filesystem::path& path) {
    std::error_code error;
    std::filesystem::path resolved = std::filesystem::weakly_canonical(std::filesystem::absolute(path), error);
    return error ? std::filesystem::absolute(path).lexically_normal() : resolved;
}

bool sameFile(const std::filesystem::path& a, const std::filesystem::path& b) {
    if (a == b) return true;
    // Two names for one existing file (a hard link) would be destroyed just the same.
    std::error_code error;
    return std::filesystem::equivalent(a, b, error) && !error;
}
}  // namespace

std::string formatRate(double value) {
    char buffer[64];
    auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    std::string text(buffer, result.ptr);
    if (text.find_first_of(".eEn") == std::string::npos) text += ".0";  // n: inf, nan
    return text;
}

WAVProcessor::ProcessError WAVProcessor::ProcessError::unsupportedSampleRate(double rate) {
    ProcessError e(Case::unsupportedSampleRate,
                   "Input WAV is " + formatRate(rate) + " Hz; only 48000 Hz is supported.");
    e.rate_ = rate;
    return e;
}

WAVProcessor::ProcessError WAVProcessor::ProcessError::unsupportedChannelCount(int64_t count) {
    ProcessError e(Case::unsupportedChannelCount,
                   "Input WAV has " + std::to_string(count) + " channels; only mono or stereo is supported.");
    e.count_ = count;
    return e;
}

WAVProcessor::ProcessError WAVProcessor::ProcessError::emptyFile(std::string path) {
    ProcessError e(Case::emptyFile, "Input WAV contains no audio frames: " + path);
    e.path_ = std::move(path);
    return e;
}

WAVProcessor::ProcessError WAVProcessor::ProcessError::samePath(std::string path) {
    ProcessError e(Case::samePath, "Input and output are the same file (" + path +
                                       "); writing would destroy the input. Choose a different output path.");
    e.path_ = std::move(path);
    return e;
}

WAVProcessor::Summary WAVProcessor::process(const std::filesystem::path& inputPath,
                                            const std::filesystem::path& outputPath, EngineKind engine,
                                            const std::optional<std::string>& dfn3ModelPath) {
    EngineRuntime runtime = EngineFactory::make(engine, dfn3ModelPath);
    return process(inputPath, outputPath, *runtime.frameSuppressor());
}

void WAVProcessor::requireDistinctPaths(const std::filesystem::path& inputPath,
                                        const std::filesystem::path& outputPath) {
    const std::filesystem::path input = standardised(inputPath);
    if (sameFile(input, standardised(outputPath))) throw ProcessError::samePath(input.string());
}

WAVProcessor::Summary WAVProcessor::process(const std::filesystem::path& inputPath,
                                            const std::filesystem::path& outputPath, FrameSuppressor& suppressor) {
    const ScopedDenormalFlush flushDenormals;
    requireDistinctPaths(inputPath, outputPath);

    SoundFile reader = SoundFile::openForReading(inputPath);
    if (reader.sampleRate() != 48000.0) throw ProcessError::unsupportedSampleRate(reader.sampleRate());
    const int64_t channels = reader.channels();
    if (channels != 1 && channels != 2) throw ProcessError::unsupportedChannelCount(channels);
    const int64_t length = reader.frames();
    if (length <= 0) throw ProcessError::emptyFile(inputPath.string());

    SoundFile writer = SoundFile::createFloat(outputPath, outputRate, 1);

    std::vector<float> interleaved(static_cast<size_t>(blockFrames * channels), 0.0f);
    std::vector<float> mono(blockFrames, 0.0f);
    std::vector<float> output(blockFrames, 0.0f);
    std::vector<float> frame(frameSize, 0.0f);
    int64_t remainingSkip = suppressor.latencySamples();
    WEXLO_PRECONDITION(remainingSkip >= 0, "an engine's latency cannot be negative");
    int64_t written = 0;
    int64_t pending = 0;  // samples in `output` not yet written
    int64_t processed = 0;
    int64_t fill = 0;

    auto flush = [&] {
        if (pending > 0) writer.writeFrames(output.data(), pending);
        written += pending;
        pending = 0;
    };
    int64_t replaced = 0;
    MixdownWatch mixdown(channels);
    auto frameStep = [&] {
        // The same guard as a live route's: a faulty sample must not poison the engine's state
        // for the rest of the file.
        replaced += SampleGuard::apply(frame.data(), frameSize);
        suppressor.process(frame.data(), frameSize);
        replaced += SampleGuard::apply(frame.data(), frameSize);
        ++processed;
        const int64_t skip = std::min(remainingSkip, frameSize);
        remainingSkip -= skip;
        const int64_t count = std::min(length - written - pending, frameSize - skip);
        if (count <= 0) return;
        if (pending + count > blockFrames) flush();
        std::copy_n(frame.data() + skip, count, output.data() + pending);
        pending += count;
    };

    for (;;) {
        const int64_t got = reader.readFrames(interleaved.data(), blockFrames);
        if (got == 0) break;
        AudioMath::downmixInterleaved(interleaved.data(), channels, got, mono.data());
        mixdown.add(interleaved.data(), got, mono.data());
        for (int64_t i = 0; i < got;) {
            const int64_t n = std::min(frameSize - fill, got - i);
            std::copy_n(mono.data() + i, n, frame.data() + fill);
            fill += n;
            i += n;
            if (fill == frameSize) {
                frameStep();
                fill = 0;
            }
        }
    }
    if (fill > 0) {
        std::fill(frame.begin() + fill, frame.end(), 0.0f);
        frameStep();
    }
    while (written + pending < length) {
        std::fill(frame.begin(), frame.end(), 0.0f);
        frameStep();
    }
    flush();
    writer.close();

    if (const auto cancelled = mixdown.warning()) std::fprintf(stderr, "%s\n", cancelled->c_str());
    if (replaced > 0) {
        std::fprintf(stderr,
                     "warning: replaced %lld samples that were NaN, infinite or beyond ±%g "
                     "(NaN and infinity with silence, the others with ±%g)\n",
                     static_cast<long long>(replaced), static_cast<double>(SampleGuard::bound),
                     static_cast<double>(SampleGuard::bound));
    }
    return Summary{processed, written, channels, static_cast<double>(written) / 48000.0, suppressor.latencySamples(),
                   replaced};
}

}  // namespace wexlo
