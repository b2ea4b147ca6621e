#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "AudioHAL/Backend.h"
#include "AudioHAL/SerialQueue.h"
#include "AudioHAL/Simulated/SimulatedAudioSystem.h"
#include "AudioHAL/WexloDriverDevices.h"

namespace wexlo::hal {

// A meeting application on the simulated server: it records from "Wexlo Mic" and plays a tone
// into "Wexlo Speaker" through real IO connections, so the speaker's 'gone' and the process
// object's flags come from its IO. Like a real client it re-opens its devices when they come back
// under new IDs (after a visibility blink or a server restart). `stallOutput()` reproduces the
// state seen after a wake: the application still believes it renders output, yet the server runs
// no IO for it on the speaker.
class SimulatedMeetingApp {
public:
    static constexpr const char* kMicUID = WexloDriverDevices::micUID;
    static constexpr const char* kSpeakerUID = WexloDriverDevices::speakerUID;

    SimulatedMeetingApp(std::shared_ptr<SimulatedAudioSystem> system, int32_t pid, std::string bundleID);
    ~SimulatedMeetingApp();
    SimulatedMeetingApp(const SimulatedMeetingApp&) = delete;
    SimulatedMeetingApp& operator=(const SimulatedMeetingApp&) = delete;

    // Opens both devices (those present) and reports running input and output.
    void start();
    // Closes both and reports no IO.
    void stop();
    // Drops the speaker connection but keeps reporting running output.
    void stallOutput();

    // Returns once the application has handled every device change reported so far.
    void settle() {
        queue_->sync([] {});
    }

    bool outputConnected() const;
    bool inputConnected() const;
    // Frames the speaker and the mic have run for this application.
    uint64_t framesPlayed() const { return played_.frames.load(std::memory_order_relaxed); }
    uint64_t framesRecorded() const { return recorded_.frames.load(std::memory_order_relaxed); }

private:
    struct Counter final : IOClient {
        void ioCycle(const IOCycle& cycle) noexcept override;
        bool plays = false;
        float phase = 0.0f;  // touched only by the IO thread of the device
        std::atomic<uint64_t> frames{0};
    };

    void devicesChanged();
    void reopenLocked();
    void publishLocked();

    const std::shared_ptr<SimulatedAudioSystem> system_;
    const int32_t pid_;
    const std::shared_ptr<SerialQueue> queue_;
    const PropertyListener listener_;
    mutable std::mutex mutex_;
    bool running_ = false;
    bool stalled_ = false;
    ObjectID speakerID_ = kUnknownObject;
    ObjectID micID_ = kUnknownObject;
    Counter played_;
    Counter recorded_;
    std::unique_ptr<IOConnection> output_;
    std::unique_ptr<IOConnection> input_;
};

}  // namespace wexlo::hal
