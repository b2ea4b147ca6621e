#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "AudioHAL/AudioBufferList.h"
#include "AudioHAL/IOCallback.h"
#include "AudioHAL/IOUnit.h"
#include "NCCore/Devices/AudioDeviceInfo.h"
#include "NCCore/Realtime/FixedSampleFIFO.h"
#include "NCCore/Realtime/FrameWakeup.h"
#include "NCCore/Realtime/PipelineStats.h"
#include "NCCore/Realtime/RealtimePCMConverter.h"
#include "NCCore/Realtime/SPSCRingBuffer.h"

namespace wexlo {

// Records one input device: mixes its channels to mono, converts to 48 kHz when the device runs
// at another rate, and writes into the ring, of which it is the only producer.
// Construction, start, stop and destruction: control side. render: the device's IO thread.
class CaptureUnit {
public:
    static constexpr uint32_t maximumFramesPerSlice = 4096;
    static constexpr int64_t inputFIFOCapacity = 8192;

    // `device.inputChannels` must be >= 1. With a `wakeup`, a callback that leaves a whole frame
    // in the ring wakes the ring's consumer if it sleeps. Throws AUHALError or
    // RealtimePCMConverterError.
    CaptureUnit(const AudioDeviceInfo& device, std::shared_ptr<SPSCRingBuffer> ring,
                std::shared_ptr<PipelineStats> stats, std::shared_ptr<FrameWakeup> wakeup = nullptr);
    ~CaptureUnit();
    CaptureUnit(const CaptureUnit&) = delete;
    CaptureUnit& operator=(const CaptureUnit&) = delete;

    // Idempotent. Throws RealtimePCMConverterError or AUHALError.
    void start();
    // Idempotent; a failure to stop is a warning on standard error.
    void stop();

    double configuredSampleRate() const { return configuredSampleRate_; }
    bool usesSampleRateConverter() const { return converter_ != nullptr; }
    double converterLatencyMilliseconds() const;
    std::optional<uint32_t> deviceBufferFrames() const { return deviceBufferFrames_; }
    bool isStarted() const { return started_; }
    // Converter input limit (device-rate frames); 0 without a converter.
    int64_t converterMaximumInputFrames() const { return converter_ ? converter_->maximumInputFrames() : 0; }

    // The input callback's work, on the IO thread. Never allocates, locks or throws.
    hal::Status render(hal::RenderActionFlags* flags, const hal::TimeStamp* time, uint32_t bus, uint32_t frames);

private:
    static hal::Status captureRenderCallback(void* refCon, hal::RenderActionFlags* flags, const hal::TimeStamp* time,
                                             uint32_t bus, uint32_t frames, hal::AudioBufferList* data);
    void writeToRing(const float* samples, int64_t count);
    void notifyConsumer();

    std::unique_ptr<hal::IOUnit> unit_;
    const std::shared_ptr<SPSCRingBuffer> ring_;
    const std::shared_ptr<PipelineStats> stats_;
    const std::shared_ptr<FrameWakeup> wakeup_;
    const int channels_;
    std::unique_ptr<hal::OwnedAudioBufferList> renderBufferList_;
    static constexpr int64_t channelBytes_ = maximumFramesPerSlice * sizeof(float);
    std::unique_ptr<float[]> monoScratch_;
    std::unique_ptr<RealtimePCMConverter> converter_;
    std::unique_ptr<FixedSampleFIFO> inputFIFO_;
    std::unique_ptr<float[]> convertedScratch_;
    bool started_ = false;
    double configuredSampleRate_ = 48000.0;
    std::optional<uint32_t> deviceBufferFrames_;
};

}  // namespace wexlo
