#pragma once

#include <QCoreApplication>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "AudioHAL/AudioObject.h"
#include "AudioHAL/IOUnit.h"
#include "AudioHAL/Selectors.h"
#include "AudioHAL/Simulated/SimulatedAudioSystem.h"
#include "NCBarKit/Routes/RecvController.h"
#include "NCBarKit/Routes/SendController.h"
#include "NCBarKit/Settings/InMemorySettingsStore.h"

namespace wexlo::testing {

// The Qt main thread the controllers run on: the calling thread, with an application object.
inline void ensureMainThread() {
    static int argc = 1;
    static char name[] = "route-tests";
    static char* argv[] = {name, nullptr};
    static QCoreApplication* application = new QCoreApplication(argc, argv);
    (void)application;
}

// Runs the main thread's events until `done` holds or `timeout` has passed; returns `done()`.
inline bool spinUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

inline int64_t steadyNanoseconds() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// When sound last passed a point of the route, noted by an audio thread without locking.
class SoundWatch {
public:
    void note(const float* samples, uint32_t frames) noexcept {
        float peak = 0.0f;
        for (uint32_t i = 0; i < frames; ++i) peak = std::max(peak, std::fabs(samples[i]));
        if (peak > 0.01f) {
            const int64_t now = steadyNanoseconds();
            soundFrames_.fetch_add(frames, std::memory_order_relaxed);
            lastSoundNs_.store(now, std::memory_order_release);
            int64_t unset = 0;
            firstSoundNs_.compare_exchange_strong(unset, now, std::memory_order_acq_rel);
        }
    }
    // Forgets the first sound, so that the next one is noted as first.
    void rearm() { firstSoundNs_.store(0, std::memory_order_release); }
    int64_t firstSoundNs() const { return firstSoundNs_.load(std::memory_order_acquire); }
    int64_t lastSoundNs() const { return lastSoundNs_.load(std::memory_order_acquire); }
    bool soundSince(int64_t ns) const { return lastSoundNs() > ns; }
    int64_t soundFrames() const { return soundFrames_.load(std::memory_order_relaxed); }

private:
    std::atomic<int64_t> lastSoundNs_{0};
    std::atomic<int64_t> firstSoundNs_{0};
    std::atomic<int64_t> soundFrames_{0};
};

// What a headset plays.
class SoundSink final : public hal::OutputSink {
public:
    explicit SoundSink(SoundWatch& watch) : watch_(watch) {}
    void consume(const float* const* channels, uint32_t channelCount, uint32_t frames, double) noexcept override {
        if (channelCount > 0) watch_.note(channels[0], frames);
    }

private:
    SoundWatch& watch_;
};

// A meeting application recording "Wexlo Mic".
class MicListener {
public:
    MicListener(std::shared_ptr<hal::Backend> backend, SoundWatch& watch)
        : unit_(std::make_unique<hal::IOUnit>(std::move(backend))), watch_(watch) {}
    ~MicListener() { unit_->stop(); }

    hal::Status start(hal::ObjectID device) {
        hal::Status status = unit_->setEnableIO(hal::kScopeInput, hal::IOUnit::kInputElement, true);
        if (status == hal::kNoError) status = unit_->setEnableIO(hal::kScopeOutput, hal::IOUnit::kOutputElement, false);
        if (status == hal::kNoError) status = unit_->setCurrentDevice(device);
        hal::StreamFormat format;
        if (status == hal::kNoError)
            status = unit_->getStreamFormat(hal::kScopeInput, hal::IOUnit::kInputElement, format);
        if (status == hal::kNoError) {
            buffers_ = std::make_unique<hal::OwnedAudioBufferList>(format.channelsPerFrame, 8192);
            status = unit_->setStreamFormat(hal::kScopeOutput, hal::IOUnit::kInputElement, format);
        }
        if (status == hal::kNoError) status = unit_->setInputCallback({&MicListener::callback, this});
        if (status == hal::kNoError) status = unit_->initialize();
        if (status == hal::kNoError) status = unit_->start();
        return status;
    }

private:
    static hal::Status callback(void* refCon, hal::RenderActionFlags* flags, const hal::TimeStamp* time, uint32_t bus,
                                uint32_t frames, hal::AudioBufferList*) {
        auto* self = static_cast<MicListener*>(refCon);
        self->buffers_->reset(frames);
        const hal::Status status = self->unit_->render(flags, time, bus, frames, self->buffers_->list());
        if (status == hal::kNoError) self->watch_.note(self->buffers_->list()->buffers[0].data, frames);
        return status;
    }

    std::unique_ptr<hal::IOUnit> unit_;
    SoundWatch& watch_;
    std::unique_ptr<hal::OwnedAudioBufferList> buffers_;
};

// A 440 Hz tone for the microphone, loud enough for every engine to pass it.
inline std::shared_ptr<hal::InputSource> voiceLikeTone() { return hal::makeToneSource(440.0, 0.3f); }

// A controller's dependencies with the system's own collaborators, short recovery timings and a
// log kept in memory (written on the main thread only).
template <class Controller>
typename Controller::Dependencies quickRecovery(std::shared_ptr<SettingsStore> defaults,
                                                std::vector<std::string>& log) {
    auto dependencies = Controller::defaultDependencies(std::move(defaults));
    dependencies.recoveryBackoffs = {0.05, 0.1, 0.2};
    dependencies.settlingPeriod = 0.5;
    dependencies.diagnosticLog = [&log](std::string_view line) { log.emplace_back(line); };
    return dependencies;
}

}  // namespace wexlo::testing
