#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

#include "NCCore/Audio/FrameSuppressor.h"
#include "NCCore/Engines/EngineKind.h"

namespace wexlo {

// Denoises a 48 kHz mono or stereo audio file outside real time, in the same 480-sample
// frames a live route uses, into a mono 32-bit float file of exactly the input's length whose
// samples line up with the input (the engine's delay is removed).
class WAVProcessor {
public:
    class ProcessError : public std::runtime_error {
    public:
        enum class Case { unsupportedSampleRate, unsupportedChannelCount, emptyFile, samePath };
        static ProcessError unsupportedSampleRate(double rate);
        static ProcessError unsupportedChannelCount(int64_t count);
        static ProcessError emptyFile(std::string path);
        static ProcessError samePath(std::string path);

        Case kind() const { return case_; }
        double rate() const { return rate_; }
        int64_t count() const { return count_; }
        const std::string& path() const { return path_; }

    private:
        ProcessError(Case c, const std::string& description) : std::runtime_error(description), case_(c) {}
        Case case_;
        double rate_ = 0.0;
        int64_t count_ = 0;
        std::string path_;
    };

    struct Summary {
        int64_t framesProcessed = 0;     // 480-sample engine frames, padding and flush included
        int64_t samplesWritten = 0;      // equals the input's length in frames
        int64_t inputChannels = 0;       // 1 or 2
        double duration = 0.0;           // samplesWritten / 48000, seconds
        int64_t latencyCompensated = 0;  // leading engine output samples dropped
        // Samples that were not finite or beyond SampleGuard::bound, in the input or in what the
        // engine returned, replaced before they reached the engine or the file.
        int64_t samplesReplaced = 0;
    };

    // Builds the engine with EngineFactory::make; throws its errors too.
    static Summary process(const std::filesystem::path& inputPath, const std::filesystem::path& outputPath,
                           EngineKind engine, const std::optional<std::string>& dfn3ModelPath = std::nullopt);
    // Throws ProcessError or AudioFileError. Says on standard error how many samples it had to
    // replace, if any.
    static Summary process(const std::filesystem::path& inputPath, const std::filesystem::path& outputPath,
                           FrameSuppressor& suppressor);
    // Throws samePath when both name one file (through links too).
    static void requireDistinctPaths(const std::filesystem::path& inputPath, const std::filesystem::path& outputPath);
};

// Shortest decimal that reads back as `value`, always with a fractional part (44100.0).
std::string formatRate(double value);

}  // namespace wexlo
