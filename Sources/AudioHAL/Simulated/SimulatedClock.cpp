/*
 * Runs the simulated audio cycles: a clock fills its devices' inputs, calls their IO clients,
 * hands the output to the sinks and keeps a copy for loopback. In realtime clocking each clock has
 * a thread that sleeps until the next deadline; in manual clocking advance and runCycles step the
 * clocks on the caller's thread, one cycle at a time under advanceMutex_. Control changes go
 * through withPaused, whose handshake with cycle keeps them out of a running process. A new rate
 * bumps epoch, which makes both timing loops count afresh from the change.
 */
#include "AudioHAL/Simulated/SimulatedClock.h"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstring>

#include "AudioHAL/Precondition.h"
#include "AudioHAL/Selectors.h"
#include "AudioHAL/Simulated/SimulatedDevice.h"

namespace wexlo::hal {

namespace {

int64_t steadyNanos() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

// Publishing the thread id lets withPaused recognise a call made from inside this cycle and run
// the change at once; waiting there for an even cycleState would hang, as this same thread has to
// make it even. A cycle that finds the clock paused leaves sampleTime where it was.
void SimulatedAudioSystem::Clock::cycle() noexcept {
    cycleThread.store(std::this_thread::get_id());
    cycleState.fetch_add(1);
    if (!paused.load()) {
        process();
    }
    cycleState.fetch_add(1);
    cycleThread.store(std::thread::id{});
}

void SimulatedAudioSystem::Clock::process() noexcept {
    const uint32_t frames = bufferFrames.load();
    const double sampleRate = rate.load();
    // exchange takes the count and clears it in one step, so a skipCycles call that lands later
    // goes to the next cycle. With 3 skipped cycles of 480 frames, sampleTime jumps by 1440 before
    // this cycle is stamped.
    const uint32_t skipped = cyclesToSkip.exchange(0);
    sampleTime += static_cast<double>(skipped) * frames;  // positions that went by unserved
    const TimeStamp time{sampleTime, static_cast<uint64_t>(steadyNanos())};
    // Inputs first: a loopback reads what its partner played in the previous cycle.
    for (const auto& device : devices) {
        const uint32_t channels = device->spec.inputChannels;
        if (channels == 0) {
            continue;
        }
        if (device->loopbackFrom != nullptr) {
            const Device& from = *device->loopbackFrom;
            for (uint32_t c = 0; c < channels; ++c) {
                if (c < from.spec.outputChannels) {
                    // Channels lie kMaximumBufferFrames apart whatever the current size, the
                    // layout Device::allocate sets up. If the partner has fewer outputs than this
                    // device has inputs, the extra inputs get silence.
                    std::memcpy(device->inputPointers[c], from.previousOutput.data() + c * kMaximumBufferFrames,
                                frames * sizeof(float));
                } else {
                    std::memset(device->inputPointers[c], 0, frames * sizeof(float));
                }
            }
        } else if (device->source) {
            device->source->render(device->inputPointers.data(), channels, frames, sampleRate);
        } else {
            for (uint32_t c = 0; c < channels; ++c) {
                std::memset(device->inputPointers[c], 0, frames * sizeof(float));
            }
        }
    }
    for (const auto& device : devices) {
        for (uint32_t c = 0; c < device->spec.outputChannels; ++c) {
            // Clients share this buffer and may add to it, so it has to start silent; otherwise
            // the last cycle's sound would be mixed in again.
            std::memset(device->outputPointers[c], 0, frames * sizeof(float));
        }
        IOCycle cycle;
        cycle.input = device->spec.inputChannels ? device->inputPointers.data() : nullptr;
        cycle.inputChannels = device->spec.inputChannels;
        cycle.output = device->spec.outputChannels ? device->outputPointers.data() : nullptr;
        cycle.outputChannels = device->spec.outputChannels;
        cycle.frames = frames;
        cycle.sampleRate = sampleRate;
        cycle.time = time;
        cycle.skippedCycles = skipped;
        uint32_t toLose = device->buffersToLose.load();
        // Takes one off the count unless it is zero, where a plain decrement would wrap. A failed
        // exchange reloads toLose, so a concurrent loseBuffers is not overwritten. From 2, this
        // cycle and the next lose their buffers and the third does not.
        while (toLose != 0 && !device->buffersToLose.compare_exchange_weak(toLose, toLose - 1)) {
        }
        cycle.bufferMissing = toLose != 0;
        if (cycle.bufferMissing) {
            // A source has already rendered these frames, so its audio is lost, not delayed.
            // Clients are still called and see bufferMissing; what they write is wiped below, so
            // the sink and the loopback copy get silence.
            for (uint32_t c = 0; c < device->spec.inputChannels; ++c) {
                std::memset(device->inputPointers[c], 0, frames * sizeof(float));
            }
        }
        for (IOClient* client : device->clients) {
            if (client != nullptr) {
                client->ioCycle(cycle);
            }
        }
        if (cycle.bufferMissing) {
            for (uint32_t c = 0; c < device->spec.outputChannels; ++c) {
                std::memset(device->outputPointers[c], 0, frames * sizeof(float));
            }
        }
        if (device->sink && device->spec.outputChannels != 0) {
            device->sink->consume(device->outputPointers.data(), device->spec.outputChannels, frames, sampleRate);
        }
    }
    // Saved after the input pass has read the old copy, so each loopback hop costs one cycle
    // whatever the order of the devices.
    for (const auto& device : devices) {
        if (device->spec.outputChannels != 0 && !device->previousOutput.empty()) {
            for (uint32_t c = 0; c < device->spec.outputChannels; ++c) {
                std::memcpy(device->previousOutput.data() + c * kMaximumBufferFrames, device->outputPointers[c],
                            frames * sizeof(float));
            }
        }
    }
    sampleTime += frames;
}

void SimulatedAudioSystem::Clock::runRealtime() {
    // Linux allows 15 characters plus the terminator in a thread name and rejects longer ones.
    pthread_setname_np(pthread_self(), ("sim " + name).substr(0, 15).c_str());
    int64_t base = steadyNanos();
    uint64_t frames = 0;
    uint64_t seenEpoch = epoch.load();
    while (true) {
        // retime does not wake the sleeping thread: a cycle already being waited for keeps its old
        // deadline, and the count restarts here on the next turn.
        if (const uint64_t now = epoch.load(); now != seenEpoch) {
            seenEpoch = now;
            base = steadyNanos();
            frames = 0;
        }
        const uint32_t size = bufferFrames.load();
        const double currentRate = rate.load();
        if (!validRate(currentRate)) {  // a device reporting a broken rate runs no IO
            std::unique_lock lock(sleepMutex);
            if (sleepCondition.wait_for(lock, std::chrono::milliseconds(5), [this] { return stopRequested; })) {
                return;
            }
            continue;
        }
        // Computed from base and the total of frames, not by adding a rounded period each turn, so
        // rounding errors do not pile up. 480 frames at 48000 Hz give base + 10,000,000 ns, then
        // base + 20,000,000 ns.
        const int64_t deadline =
            base + static_cast<int64_t>(std::llround(static_cast<double>(frames + size) * 1e9 / currentRate));
        {
            std::unique_lock lock(sleepMutex);
            const auto until = std::chrono::steady_clock::time_point(std::chrono::nanoseconds(deadline));
            if (sleepCondition.wait_until(lock, until, [this] { return stopRequested; })) {
                return;
            }
        }
        cycle();
        frames += size;
        // Smaller lags are made up: a deadline in the past ends the wait at once, so cycles run
        // back to back until they are on time.
        if (steadyNanos() - deadline > 250'000'000) {  // fell far behind: do not burst to catch up
            base = steadyNanos();
            frames = 0;
        }
    }
}

// Name, rate and size are stored before the thread starts, because runRealtime reads them straight
// away. The thread may cycle over an empty device list until makeDeviceLocked adds one. It holds a
// bare pointer, so retireClock must join it before the last reference to the clock goes.
std::shared_ptr<SimulatedAudioSystem::Clock> SimulatedAudioSystem::makeClockLocked(double rate, uint32_t bufferFrames,
                                                                                   const std::string& name) {
    auto clock = std::make_shared<Clock>();
    clock->name = name;
    clock->rate.store(rate);
    clock->bufferFrames.store(bufferFrames);
    clock->manualBase = manualNow_;
    clocks_.push_back(clock);
    if (clocking_ == Clocking::realtime) {
        Clock* raw = clock.get();
        clock->thread = std::thread([raw] { raw->runRealtime(); });
    }
    return clock;
}

// Does nothing for a manual clock, which has no thread. The flag is set under sleepMutex so the
// sleeper cannot miss it between testing the predicate and going to sleep; join then waits for a
// cycle in progress to end.
void SimulatedAudioSystem::retireClock(const std::shared_ptr<Clock>& clock) {
    if (clock->thread.joinable()) {
        WEXLO_PRECONDITION(clock->thread.get_id() != std::this_thread::get_id(),
                           "a simulated device cannot be removed from its own IO thread");
        {
            std::lock_guard lock(clock->sleepMutex);
            clock->stopRequested = true;
        }
        clock->sleepCondition.notify_all();
        clock->thread.join();
    }
}

// Setting the current rate again succeeds without restarting the timing or reporting anything. A
// real change is reported for each device on the clock, since they share the rate.
bool SimulatedAudioSystem::setClockRateLocked(const std::shared_ptr<Clock>& clock, double rate, Changes& changes) {
    if (clock->rate.load() == rate) {
        return true;
    }
    clock->retime(clock->rate, rate);
    for (const auto& device : clock->devices) {
        changes.emplace_back(device->id, PropertyAddress{kPropertyNominalSampleRate});
    }
    return true;
}

// Runs the cycles that fall due in the span, earliest first across the clocks, a deadline equal to
// the target included. With one clock of 480 frames at 48000 Hz started at 0, advancing 25 ms runs
// cycles at 10 and 20 ms and leaves manualNow_ at 25 ms; another 5 ms runs the third.
void SimulatedAudioSystem::advance(std::chrono::nanoseconds by) {
    WEXLO_PRECONDITION(clocking_ == Clocking::manual, "advance needs manual clocking");
    std::lock_guard advancing(advanceMutex_);
    int64_t target;
    {
        std::lock_guard lock(mutex_);
        target = manualNow_ + by.count();
    }
    while (true) {
        std::shared_ptr<Clock> next;
        int64_t nextDeadline = LLONG_MAX;
        uint32_t nextFrames = 0;
        {
            std::lock_guard lock(mutex_);
            for (const auto& clock : clocks_) {
                if (const uint64_t epoch = clock->epoch.load(); epoch != clock->manualEpoch) {
                    clock->manualEpoch = epoch;
                    clock->manualBase = manualNow_;
                    clock->manualFrames = 0;
                }
                const uint32_t frames = clock->bufferFrames.load();
                if (!Clock::validRate(clock->rate.load())) {
                    continue;
                }
                const int64_t deadline =
                    clock->manualBase +
                    static_cast<int64_t>(
                        std::llround(static_cast<double>(clock->manualFrames + frames) * 1e9 / clock->rate.load()));
                // The strict comparison gives a tie to the clock earlier in clocks_; the other
                // follows on the next turn.
                if (deadline < nextDeadline) {
                    next = clock;
                    nextDeadline = deadline;
                    nextFrames = frames;
                }
            }
            if (!next || nextDeadline > target) {
                manualNow_ = target;
                return;
            }
            manualNow_ = std::max(manualNow_, nextDeadline);
            next->manualFrames += nextFrames;
        }
        // Runs without mutex_, so a client may call back into the system from its cycle. The
        // shared pointer keeps the clock alive if its device is removed meanwhile.
        next->cycle();
    }
}

// Steps the clock without touching manualNow_ or manualFrames, so a later advance still runs the
// cycles due by its own count. Other devices on the same clock run too.
bool SimulatedAudioSystem::runCycles(std::string_view uid, uint32_t cycles) {
    WEXLO_PRECONDITION(clocking_ == Clocking::manual, "runCycles needs manual clocking");
    std::shared_ptr<Clock> clock;
    {
        std::lock_guard lock(mutex_);
        auto device = deviceByUIDLocked(uid);
        if (!device) {
            return false;
        }
        clock = device->clock;
    }
    std::lock_guard advancing(advanceMutex_);
    for (uint32_t i = 0; i < cycles; ++i) {
        clock->cycle();
    }
    return true;
}

}  // namespace wexlo::hal
