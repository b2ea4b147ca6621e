#include "NCCore/Engines/RNNoiseSuppressor.h"

#include "AudioHAL/Precondition.h"
#include "NCCore/Audio/AudioMath.h"

namespace wexlo {

namespace {
constexpr int64_t frameSize = NCAudioFormat::frameSize;

void processFrame(RNNoiseRTContext& context, float* samples, int64_t frameCount) {
    WEXLO_PRECONDITION(frameCount == frameSize, "RNNoiseSuppressor processes frames of exactly 480 samples");
    float* scratch = context.scratch.data();
    AudioMath::scaleToRNNoise(samples, scratch, frameSize);
    const float probability = context.processFrame(context.denoiseState, scratch, scratch);
    context.lastVoiceProbability.store(probability, std::memory_order_relaxed);
    AudioMath::scaleFromRNNoise(scratch, samples, frameSize);
}
}  // namespace

RNNoiseSuppressor::InitError RNNoiseSuppressor::InitError::unexpectedFrameSize(int64_t n) {
    return InitError(Case::unexpectedFrameSize, n,
                     "rnnoise_get_frame_size() returned " + std::to_string(n) + "; this build expects " +
                         std::to_string(NCAudioFormat::frameSize));
}

RNNoiseSuppressor::InitError RNNoiseSuppressor::InitError::allocationFailed() {
    return InitError(Case::allocationFailed, 0, "rnnoise_create() failed to allocate a DenoiseState");
}

void rnnoiseProcessFunction(void* state, float* samples, int32_t frameCount) {
    if (state == nullptr || samples == nullptr) return;
    processFrame(*static_cast<RNNoiseRTContext*>(state), samples, frameCount);
}

RNNoiseSuppressor::RNNoiseSuppressor() : RNNoiseSuppressor(RNNoiseLibrary::linked()) {}

RNNoiseSuppressor::RNNoiseSuppressor(const RNNoiseLibrary& library)
    : name_("rnnoise"), latencySamples_(latency), destroy_(library.destroy) {
    const int n = library.getFrameSize();
    if (n != frameSize) throw InitError::unexpectedFrameSize(n);
    DenoiseState* state = library.create(nullptr);
    if (state == nullptr) throw InitError::allocationFailed();
    // Guard the handle until the context owns it.
    std::unique_ptr<DenoiseState, void (*)(DenoiseState*)> guard(state, library.destroy);
    context_ = std::make_unique<RNNoiseRTContext>();
    context_->processFrame = library.processFrame;
    context_->denoiseState = guard.release();
}

RNNoiseSuppressor::~RNNoiseSuppressor() {
    if (context_) destroy_(context_->denoiseState);
}

void RNNoiseSuppressor::process(float* samples, int64_t frameCount) {
    WEXLO_PRECONDITION(samples != nullptr, "RNNoiseSuppressor::process needs samples");
    processFrame(*context_, samples, frameCount);
}

float RNNoiseSuppressor::lastVoiceProbability() const {
    return context_->lastVoiceProbability.load(std::memory_order_relaxed);
}

}  // namespace wexlo
