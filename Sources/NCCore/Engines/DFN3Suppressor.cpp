#include "NCCore/Engines/DFN3Suppressor.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <system_error>

#include "AudioHAL/Precondition.h"
#include "NCCore/Engines/DFN3LoadProbe.h"
#include "korvel/DfHandle.h"
#include "korvel/deep_filter.h"

namespace wexlo {
namespace fs = std::filesystem;

std::optional<std::string> DFN3Suppressor::resourceDirectory() {
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec || exe.empty()) return std::nullopt;
    fs::path dir = exe.parent_path().parent_path() / "share" / "wexlo";
    if (!fs::is_directory(dir, ec)) return std::nullopt;
    return dir.string();
}

std::string DFN3Suppressor::resolveDefaultModelPath(const std::optional<std::string>& resourceDirectory) {
    if (resourceDirectory) {
        fs::path candidate = fs::path(*resourceDirectory) / modelFileName;
        std::error_code ec;
        if (fs::exists(candidate, ec)) return candidate.string();
    }
    return (fs::path(WEXLO_SOURCE_ROOT) / "vendor" / "korvel" / "models" / modelFileName).string();
}

const std::string& DFN3Suppressor::defaultModelPath() {
    static const std::string path = resolveDefaultModelPath(resourceDirectory());
    return path;
}

DFN3Suppressor::DFN3Suppressor(std::optional<std::string> modelPath, float attenuationLimitDB) {
    std::string path = modelPath ? std::move(*modelPath) : defaultModelPath();

    std::error_code ec;
    fs::file_status status = fs::status(path, ec);
    if (ec || !fs::exists(status)) throw InitError::modelNotFound(path);
    if (fs::is_directory(status)) {
        throw InitError::invalidModel(path, "path is a directory; expected a .tar.gz model archive");
    }

    ModelConfig config;
    try {
        config = parseModelConfig(readConfigINI(path));
    } catch (const ModelReadError& e) {
        throw InitError::invalidModel(path, e.reason);
    }
    if (config.sampleRate != sampleRate) {
        throw InitError::unsupportedModel(path, "sr = " + std::to_string(config.sampleRate) +
                                                    "; this pipeline is fixed at " + std::to_string(sampleRate) +
                                                    " Hz");
    }
    if (config.hopSize != frameSize) {
        throw InitError::unsupportedModel(path, "hop_size = " + std::to_string(config.hopSize) +
                                                    "; this pipeline requires " + std::to_string(frameSize) +
                                                    "-sample frames");
    }
    // The numbers come from a file, so an overflow is a bad archive, not a programming error.
    std::optional<int64_t> latency = config.latencySamples(frameSize);
    if (!latency) {
        throw InitError::invalidModel(path, "fft_size = " + std::to_string(config.fftSize) + " with a lookahead of " +
                                                std::to_string(config.lookahead) +
                                                " frames gives a delay that does not fit in 64 bits");
    }
    latencySamples_ = *latency;

    // Zero-filled scratch frames, allocated before the engine so a failure here leaks no handle.
    inputScratch_ = std::make_unique<float[]>(frameSize);
    outputScratch_ = std::make_unique<float[]>(frameSize);

    std::fprintf(stderr, "loading DFN3 model: %s\n", path.c_str());
    DFState* handle = df_create(path.c_str(), attenuationLimitDB, nullptr);
    if (handle == nullptr) throw InitError::invalidModel(path, df_last_error());
    size_t n = df_get_frame_length(handle);
    if (n != static_cast<size_t>(frameSize)) {
        df_free(handle);
        throw InitError::unexpectedFrameLength(static_cast<int64_t>(n));
    }
    std::optional<std::string> refused = dfn3LoadProbeFailure(handle);
    if (refused) {
        df_free(handle);
        throw InitError::invalidModel(path, *refused);
    }
    // The probe's tone sits in the delay lines and recurrent states; none of it may reach the listener.
    handle->processor->reset();
    state_ = handle;
}

DFN3Suppressor::~DFN3Suppressor() { df_free(state_); }

void DFN3Suppressor::process(float* samples, int64_t frameCount) {
    WEXLO_PRECONDITION(frameCount == frameSize, "DFN3Suppressor.process needs frames of exactly 480 samples");
    if (samples != inputScratch_.get()) std::copy_n(samples, frameSize, inputScratch_.get());
    float lsnr = df_process_frame(state_, inputScratch_.get(), outputScratch_.get());
    lastLocalSNR_.store(lsnr, std::memory_order_relaxed);
    if (samples != outputScratch_.get()) std::copy_n(outputScratch_.get(), frameSize, samples);
}

}  // namespace wexlo
