#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "NCCore/Audio/FrameSuppressor.h"
#include "NCCore/Engines/DFN3InitError.h"
#include "NCCore/Engines/DFN3ModelConfig.h"
#include "NCCore/Engines/DFN3ModelReadError.h"

struct DFState;

namespace wexlo {

// The DeepFilterNet3 engine, run on a processing thread. Checks the model archive itself before
// handing it to the deep-filter library so that a bad archive is an ordinary error.
class DFN3Suppressor final : public FrameSuppressor {
public:
    using InitError = DFN3InitError;
    using ModelReadError = DFN3ModelReadError;
    using ModelConfig = DFN3ModelConfig;

    static constexpr int64_t frameSize = 480;
    static constexpr int64_t sampleRate = 48000;
    static constexpr const char* modelFileName = "DeepFilterNet3_onnx.tar.gz";

    // Throws InitError.
    DFN3Suppressor(std::optional<std::string> modelPath, float attenuationLimitDB);
    ~DFN3Suppressor() override;
    DFN3Suppressor(const DFN3Suppressor&) = delete;
    DFN3Suppressor& operator=(const DFN3Suppressor&) = delete;

    std::string name() const override { return name_; }
    int64_t latencySamples() const override { return latencySamples_; }
    // lsnr of the most recent frame, in dB; readable from any thread.
    float lastLocalSNR() const { return lastLocalSNR_.load(std::memory_order_relaxed); }
    // Measured on our model against the clean recording under the demo clip: frames whose lsnr
    // is below -6.5 dB are the pauses, and the lsnr of each frame describes the input one frame
    // before it (the model looks two frames ahead, its transform trails by one). The threshold
    // follows the shipped model's lsnr head: scripts/model/lsnr_threshold.py measures it again for
    // a new model.
    SpeechDecision speechDecision() const override { return {&lastLocalSNR_, -6.5f, 1}; }

    // One 480-sample frame in place. Realtime-safe.
    void process(float* samples, int64_t frameCount) override;

    // The archive among the installed data files, else the one in the source tree this was built from.
    static const std::string& defaultModelPath();
    static std::string resolveDefaultModelPath(const std::optional<std::string>& resourceDirectory);
    // The installed data directory, <prefix>/share/wexlo next to the running executable's bin/.
    static std::optional<std::string> resourceDirectory();

    // Bounds on what tar may hand back; a damaged archive can inflate to gigabytes.
    static constexpr size_t maxListingBytes = size_t{16} << 20;
    static constexpr size_t maxConfigBytes = size_t{1} << 20;

    // Sees tar's stdout so far after each read; a reason stops tar and becomes the error.
    using TarWatch = std::function<std::optional<std::string>(const std::string& stdoutSoFar)>;

    // Runs /usr/bin/tar with exactly these arguments; returns its stdout. Throws ModelReadError,
    // also when stdout grows past outputLimit or the watch objects (tar is then killed).
    static std::string runTar(const std::vector<std::string>& arguments, size_t outputLimit = SIZE_MAX,
                              const std::string& overflowReason = {}, const TarWatch& watch = {});
    static std::string readConfigINI(const std::string& modelPath);
    static ModelConfig parseModelConfig(std::string_view text) { return ModelConfig::parse(text); }

private:
    std::string name_ = "dfn3";
    int64_t latencySamples_ = 0;
    std::atomic<float> lastLocalSNR_{0.0f};
    DFState* state_ = nullptr;
    std::unique_ptr<float[]> inputScratch_;
    std::unique_ptr<float[]> outputScratch_;
};

}  // namespace wexlo
