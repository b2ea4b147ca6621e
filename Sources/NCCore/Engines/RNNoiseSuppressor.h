#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

#include "NCCore/Audio/NCAudioFormat.h"
#include "NCCore/Engines/NoiseSuppressor.h"
#include "NCCore/Engines/RNNoiseLibrary.h"

namespace wexlo {

// Everything the render thread touches for one denoiser, at a fixed address so that its
// pointer can be the RTProcessor's state.
struct RNNoiseRTContext {
    DenoiseState* denoiseState = nullptr;
    float (*processFrame)(DenoiseState*, float*, const float*) = nullptr;
    alignas(64) std::array<float, NCAudioFormat::frameSize> scratch{};
    // Written by the render thread, read by the control side; relaxed is enough for a meter.
    std::atomic<float> lastVoiceProbability{0.0f};
};

// Realtime entry point: one 480-sample frame in place. Null state or samples: no-op.
void rnnoiseProcessFunction(void* state, float* samples, int32_t frameCount);

// The rnnoise engine: one RNNoise denoiser, run inside the playback render callback.
class RNNoiseSuppressor final : public NoiseSuppressor {
public:
    class InitError : public std::runtime_error {
    public:
        enum class Case { unexpectedFrameSize, allocationFailed };
        static InitError unexpectedFrameSize(int64_t n);
        static InitError allocationFailed();

        Case kind() const { return case_; }
        // The frame size the library reported (unexpectedFrameSize only).
        int64_t reportedFrameSize() const { return frameSize_; }

    private:
        InitError(Case c, int64_t n, const std::string& description)
            : std::runtime_error(description), case_(c), frameSize_(n) {}
        Case case_;
        int64_t frameSize_;
    };

    // The library delays its output by exactly one frame (measured by cross-correlation,
    // guarded by a test against the built library).
    static constexpr int64_t latency = NCAudioFormat::frameSize;

    RNNoiseSuppressor();
    explicit RNNoiseSuppressor(const RNNoiseLibrary& library);
    ~RNNoiseSuppressor() override;
    RNNoiseSuppressor(const RNNoiseSuppressor&) = delete;
    RNNoiseSuppressor& operator=(const RNNoiseSuppressor&) = delete;

    std::string name() const override { return name_; }
    int64_t latencySamples() const override { return latencySamples_; }
    void process(float* samples, int64_t frameCount) override;
    RTProcessor rtProcessor() override { return RTProcessor{context_.get(), &rnnoiseProcessFunction}; }

    // May be one frame old while a render thread is running this engine.
    float lastVoiceProbability() const;
    // The library's voice probability: below one half, the frame is taken as noise.
    SpeechDecision speechDecision() const override { return {&context_->lastVoiceProbability, 0.5f}; }

private:
    std::string name_;
    int64_t latencySamples_;
    void (*destroy_)(DenoiseState*);
    std::unique_ptr<RNNoiseRTContext> context_;
};

}  // namespace wexlo
