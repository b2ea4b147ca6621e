#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "AudioHAL/AudioBufferList.h"
#include "AudioHAL/IOCallback.h"
#include "AudioHAL/IOUnit.h"
#include "NCCore/Devices/AudioDeviceInfo.h"
#include "NCCore/Engines/NoiseSuppressor.h"
#include "NCCore/Realtime/BypassFlag.h"
#include "NCCore/Realtime/PipelineStats.h"
#include "NCCore/Realtime/PrimingTarget.h"
#include "NCCore/Realtime/RealtimePCMConverter.h"
#include "NCCore/Realtime/RenderLoop.h"
#include "NCCore/Realtime/SPSCRingBuffer.h"

namespace wexlo {

// Plays the pipeline's 48 kHz mono stream on one output device: the render loop (and with it the
// realtime engine) runs inside the device's render callback, the same signal goes to every
// channel, and a converter pulls 48 kHz audio through the loop when the device runs at another rate.
// Construction, start, stop and destruction: control side. render: the device's IO thread.
class PlaybackUnit {
public:
    static constexpr uint32_t maximumFramesPerSlice = 4096;

    // `device.outputChannels` must be >= 1, `primingFrames` > 0. Throws AUHALError or
    // RealtimePCMConverterError.
    PlaybackUnit(const AudioDeviceInfo& device, std::shared_ptr<SPSCRingBuffer> ring,
                 std::shared_ptr<NoiseSuppressor> suppressor, std::shared_ptr<PipelineStats> stats,
                 int64_t primingFrames, std::shared_ptr<BypassFlag> bypass);
    // The render loop primes with the pipeline's current target (> 0) and raises it on underruns,
    // and records its frames' levels in `levels` when given. `upstream`: the raw ring of the
    // processing thread that fills `ring`, if any.
    PlaybackUnit(const AudioDeviceInfo& device, std::shared_ptr<SPSCRingBuffer> ring,
                 std::shared_ptr<NoiseSuppressor> suppressor, std::shared_ptr<PipelineStats> stats,
                 std::shared_ptr<PrimingTarget> priming, std::shared_ptr<BypassFlag> bypass,
                 std::shared_ptr<LevelMeter> levels = nullptr,
                 std::shared_ptr<const SPSCRingBuffer> upstream = nullptr);
    ~PlaybackUnit();
    PlaybackUnit(const PlaybackUnit&) = delete;
    PlaybackUnit& operator=(const PlaybackUnit&) = delete;

    // Idempotent. Throws RealtimePCMConverterError or AUHALError.
    void start();
    // Idempotent; a failure to stop is a warning on standard error.
    void stop();

    double configuredSampleRate() const { return configuredSampleRate_; }
    bool usesSampleRateConverter() const { return converter_ != nullptr; }
    double converterLatencyMilliseconds() const;
    std::optional<uint32_t> deviceBufferFrames() const { return deviceBufferFrames_; }
    bool isStarted() const { return started_; }
    const std::shared_ptr<NoiseSuppressor>& suppressor() const { return suppressor_; }
    // Converter input limit (48 kHz frames); 0 without a converter.
    int64_t converterMaximumInputFrames() const { return converter_ ? converter_->maximumInputFrames() : 0; }

    // The render callback's work, on the IO thread. Never allocates, locks or throws.
    hal::Status render(uint32_t frames, hal::AudioBufferList* data);

private:
    static hal::Status playbackRenderCallback(void* refCon, hal::RenderActionFlags* flags, const hal::TimeStamp* time,
                                              uint32_t bus, uint32_t frames, hal::AudioBufferList* data);
    static int32_t playbackConverterInputProc(void* context, float* destination, int64_t& frameCount) noexcept;
    void fillSilence(int count, uint32_t frames);

    std::unique_ptr<hal::IOUnit> unit_;
    const std::shared_ptr<NoiseSuppressor> suppressor_;
    std::unique_ptr<RenderLoop> renderLoop_;
    const std::shared_ptr<PipelineStats> stats_;
    const int channels_;
    std::unique_ptr<float*[]> channelPointers_;
    float* canonicalChannelPointer_[1] = {nullptr};
    std::unique_ptr<RealtimePCMConverter> converter_;
    std::unique_ptr<float[]> nativeMonoScratch_;
    bool started_ = false;
    double configuredSampleRate_ = 48000.0;
    std::optional<uint32_t> deviceBufferFrames_;
};

}  // namespace wexlo
