/*
 * Imitates an app in a call: it plays a quiet tone to the speaker, takes input from the mic and
 * counts the frames of each. Its listener on the device list runs devicesChanged, which reopens
 * connections when a device returns under a new ID. mutex_ guards the connections and flags, while
 * the counters run inside the device cycles.
 */
#include "AudioHAL/Simulated/SimulatedMeetingApp.h"

#include <cmath>

#include "AudioHAL/Selectors.h"

namespace wexlo::hal {

void SimulatedMeetingApp::Counter::ioCycle(const IOCycle& cycle) noexcept {
    if (plays && cycle.output != nullptr) {
        // Phase advance per frame: at 48000 Hz about 0.0576 radians. The fmod below keeps phase
        // under one turn, so float precision does not fade over a long run.
        const float step = static_cast<float>(2.0 * M_PI * 440.0 / cycle.sampleRate);
        for (uint32_t frame = 0; frame < cycle.frames; ++frame) {
            const float sample = 0.1f * std::sin(phase);
            phase = std::fmod(phase + step, static_cast<float>(2.0 * M_PI));
            for (uint32_t channel = 0; channel < cycle.outputChannels; ++channel) {
                cycle.output[channel][frame] += sample;
            }
        }
    }
    frames.fetch_add(cycle.frames, std::memory_order_relaxed);
}

SimulatedMeetingApp::SimulatedMeetingApp(std::shared_ptr<SimulatedAudioSystem> system, int32_t pid,
                                         std::string bundleID)
    : system_(std::move(system)),
      pid_(pid),
      queue_(std::make_shared<SerialQueue>("simulated-meeting-app")),
      listener_(makePropertyListener([this](const std::vector<PropertyAddress>&) { devicesChanged(); })) {
    played_.plays = true;
    system_->addProcess({pid_, std::move(bundleID), {kMicUID}, {kSpeakerUID}, false, false});
    system_->addPropertyListener(kSystemObject, {kPropertyDevices}, queue_, listener_);
}

// The listener goes first and the queue is drained, so no devicesChanged call can touch this
// object later. stop still publishes for pid_, so the process is removed last.
SimulatedMeetingApp::~SimulatedMeetingApp() {
    system_->removePropertyListener(kSystemObject, {kPropertyDevices}, queue_, listener_);
    // Deliveries already queued hold the queue too; let them finish so the last reference goes here.
    queue_->sync([] {});
    stop();
    system_->removeProcess(pid_);
}

void SimulatedMeetingApp::start() {
    std::lock_guard lock(mutex_);
    running_ = true;
    stalled_ = false;
    reopenLocked();
    publishLocked();
}

void SimulatedMeetingApp::stop() {
    // Declared outside the locked block so the connections close after mutex_ is released, as
    // closing one waits for a running cycle.
    std::unique_ptr<IOConnection> output;
    std::unique_ptr<IOConnection> input;
    {
        std::lock_guard lock(mutex_);
        running_ = false;
        stalled_ = false;
        output = std::move(output_);
        input = std::move(input_);
        speakerID_ = micID_ = kUnknownObject;
        publishLocked();
    }
}

void SimulatedMeetingApp::stallOutput() {
    std::unique_ptr<IOConnection> output;
    {
        std::lock_guard lock(mutex_);
        // speakerID_ is kept on purpose: reopenLocked compares against it and leaves the output
        // closed while the ID is the same.
        stalled_ = true;
        output = std::move(output_);
    }
}

bool SimulatedMeetingApp::outputConnected() const {
    std::lock_guard lock(mutex_);
    return output_ != nullptr;
}

bool SimulatedMeetingApp::inputConnected() const {
    std::lock_guard lock(mutex_);
    return input_ != nullptr;
}

void SimulatedMeetingApp::devicesChanged() {
    std::lock_guard lock(mutex_);
    if (running_) {
        reopenLocked();
    }
}

// Opens each device that is present under an ID other than the one held; a stalled output
// recovers only when the speaker comes back under a new ID.
void SimulatedMeetingApp::reopenLocked() {
    const ObjectID speaker = system_->deviceID(kSpeakerUID);
    const ObjectID mic = system_->deviceID(kMicUID);
    // After a stall on ID 7, removal makes the ID unknown and clears speakerID_, with stalled_
    // still set; a return as ID 9 differs again and connects. Without a stall, a failed connection
    // is retried on the next device change.
    if (speaker != speakerID_ || (!stalled_ && !output_)) {
        output_.reset();
        speakerID_ = speaker;
        if (speaker != kUnknownObject && system_->connectIO(speaker, played_, output_) == kNoError) {
            stalled_ = false;
        }
    }
    if (mic != micID_ || !input_) {
        input_.reset();
        micID_ = mic;
        if (mic != kUnknownObject) {
            system_->connectIO(mic, recorded_, input_);
        }
    }
}

// Both flags follow running_, so a stalled output or a missing device does not alter what is
// published.
void SimulatedMeetingApp::publishLocked() { system_->setProcessRunning(pid_, running_, running_); }

}  // namespace wexlo::hal
