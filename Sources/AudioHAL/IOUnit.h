#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "AudioHAL/AudioBufferList.h"
#include "AudioHAL/Backend.h"
#include "AudioHAL/IOCallback.h"
#include "AudioHAL/StreamFormat.h"

namespace wexlo::hal {

// Records from and/or plays to one device, like the platform's hardware output unit.
//
// Elements: element 1 is the input side (device -> unit), element 0 the output side
// (unit -> device). The device side of input is (input scope, 1) and its client side
// (output scope, 1); the client side of output is (input scope, 0) and its device side
// (output scope, 0). Output starts enabled and input disabled.
//
// Configure (enable IO, current device, client formats, maximum frames, callbacks) before
// `initialize`. The client rate must equal the device's nominal rate: converting is the
// caller's job. Once started, the input callback runs each cycle and pulls the captured
// channels with `render` (bus 1); the render callback fills one buffer per client channel,
// which the unit copies onto the device's channels (extra device channels stay silent, extra
// client channels read as zeros on input). A unit whose device has disappeared, or whose
// device has changed its rate since configuration, gets no more callbacks.
//
// Control calls come from one thread at a time, never from inside a callback (as on the
// platform, stopping a unit from its own IO thread deadlocks); `render` only from inside the
// input callback.
class IOUnit final : private IOClient {
public:
    static constexpr PropertyElement kInputElement = 1;
    static constexpr PropertyElement kOutputElement = 0;

    // True when an audio system is installed that provides IO units.
    static bool componentAvailable();
    // A new unit on the installed audio system.
    static Status instantiate(std::unique_ptr<IOUnit>& unit);

    explicit IOUnit(std::shared_ptr<Backend> backend);
    ~IOUnit();  // stops and uninitialises
    IOUnit(const IOUnit&) = delete;
    IOUnit& operator=(const IOUnit&) = delete;

    // (input scope, element 1) switches capture, (output scope, element 0) playback.
    Status setEnableIO(PropertyScope scope, PropertyElement element, bool enable);
    Status getEnableIO(PropertyScope scope, PropertyElement element, bool& enabled) const;

    Status setCurrentDevice(ObjectID device);
    Status getCurrentDevice(ObjectID& device) const;

    // Device sides report the device's current rate and channels; client sides what was set,
    // by default the device's format.
    Status getStreamFormat(PropertyScope scope, PropertyElement element, StreamFormat& format) const;
    // Client sides only: float, non-interleaved, at least one channel, the device's rate.
    Status setStreamFormat(PropertyScope scope, PropertyElement element, const StreamFormat& format);

    Status setMaximumFramesPerSlice(uint32_t frames);
    Status getMaximumFramesPerSlice(uint32_t& frames) const;

    // Counters the IO thread adds to: cycles that ran without one of the unit's buffers, and graph
    // positions the unit was skipped for. Null: not counted. They must outlive the unit's IO.
    Status setLossCounters(std::atomic<int64_t>* lostCycles, std::atomic<int64_t>* graphXruns);

    Status setInputCallback(const RenderCallbackStruct& callback);   // (global, 0)
    Status setRenderCallback(const RenderCallbackStruct& callback);  // (input scope, 0)

    Status initialize();
    Status uninitialize();
    Status start();
    Status stop();  // synchronous: no callback runs after it returns
    bool isInitialized() const { return initialized_; }
    bool isRunning() const { return connection_ != nullptr; }

    // Copies the captured channels of the current cycle into `data` (one buffer per client
    // channel; a buffer without data gets the unit's own storage). Realtime-safe.
    Status render(RenderActionFlags* flags, const TimeStamp* time, uint32_t bus, uint32_t frames,
                  AudioBufferList* data);

    // Cycles skipped because the device's rate no longer matches the client's.
    uint64_t rateMismatchCycles() const { return rateMismatchCycles_.load(std::memory_order_relaxed); }

private:
    void ioCycle(const IOCycle& cycle) noexcept override;
    Status readDevice(DeviceIOInfo& info) const;

    std::shared_ptr<Backend> backend_;
    bool inputEnabled_ = false;
    bool outputEnabled_ = true;
    ObjectID device_ = kUnknownObject;
    StreamFormat inputClientFormat_{};  // channels 0: not set, follow the device
    StreamFormat outputClientFormat_{};
    uint32_t maximumFramesPerSlice_ = 4096;
    RenderCallbackStruct inputCallback_{};
    RenderCallbackStruct renderCallback_{};
    std::atomic<int64_t>* lostCycles_ = nullptr;
    std::atomic<int64_t>* graphXruns_ = nullptr;

    bool initialized_ = false;
    double clientRate_ = 0.0;
    uint32_t inputChannels_ = 0;  // client channels, fixed at initialise
    uint32_t outputChannels_ = 0;
    std::unique_ptr<OwnedAudioBufferList> inputBuffers_;
    std::unique_ptr<OwnedAudioBufferList> outputBuffers_;
    std::unique_ptr<IOConnection> connection_;

    const IOCycle* currentCycle_ = nullptr;  // IO thread only, set during the input callback
    std::atomic<uint64_t> rateMismatchCycles_{0};
};

}  // namespace wexlo::hal
