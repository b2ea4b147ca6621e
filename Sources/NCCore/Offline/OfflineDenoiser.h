#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "NCCore/Audio/FrameSuppressor.h"
#include "NCCore/Engines/EngineKind.h"
#include "NCCore/Offline/WAVProcessor.h"
#include "NCCore/Realtime/RealtimePCMConverter.h"

namespace wexlo {

// wexlo-denoise's work: a 48 kHz file goes straight through WAVProcessor; a file at any other
// rate the converter handles is converted to 48 kHz, processed, and converted back, so the
// output keeps the input's rate and length with the converters' delay removed.
class OfflineDenoiser {
public:
    struct Result {
        WAVProcessor::Summary summary;  // of the 48 kHz pass
        double inputRate = 48000.0;
        int64_t outputSamples = 0;  // at inputRate; the input's length
        bool converted() const { return inputRate != 48000.0; }
    };

    static Result process(const std::filesystem::path& inputPath, const std::filesystem::path& outputPath,
                          EngineKind engine, const std::optional<std::string>& dfn3ModelPath = std::nullopt);
    static Result process(const std::filesystem::path& inputPath, const std::filesystem::path& outputPath,
                          FrameSuppressor& suppressor);

    // Runs a mono stream through `converter`, drops the first `skip` output samples (its delay)
    // and pushes exactly `outputLength` more; zeros follow the input's end.
    // `pull` fills up to n samples and returns how many (0 at the end); `push` takes the output.
    static void resample(RealtimePCMConverter& converter, int64_t skip, int64_t outputLength,
                         const std::function<int64_t(float*, int64_t)>& pull,
                         const std::function<void(const float*, int64_t)>& push);

    // How many leading samples each way drops so that the round trip lands on whole samples of
    // the input: `first` at 48 kHz (leaving `preroll` samples of the delay in), `second` at the
    // input's rate; `residual` is what is left of a sample.
    struct Skips {
        int64_t first = 0;
        int64_t second = 0;
        double preroll = 0.0;
        double residual = 0.0;
    };
    static Skips alignedSkips(double rate, int64_t upLatency, int64_t downLatency);
};

}  // namespace wexlo
