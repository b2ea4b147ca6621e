#pragma once

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "AudioHAL/Simulated/SimulatedAudioSystem.h"

namespace wexlo::hal {

// One clock that drives the cycles of its devices (a device of its own, or the driver's three).
struct SimulatedAudioSystem::Clock {
    std::string name;
    std::atomic<double> rate{48000.0};
    std::atomic<uint32_t> bufferFrames{480};
    std::atomic<uint64_t> epoch{0};  // bumped when rate or size changes: timing restarts
    std::atomic<uint32_t> cyclesToSkip{0};
    std::vector<std::shared_ptr<Device>> devices;

    // A rate a clock can run at; devices briefly report broken ones.
    static bool validRate(double rate) { return std::isfinite(rate) && rate > 0.0; }

    // Pause protocol: a cycle marks cycleState odd, then checks `paused`; a pauser sets `paused`,
    // then waits for cycleState to be even. Sequentially consistent, so one of them sees the other.
    std::atomic<uint64_t> cycleState{0};
    std::atomic<bool> paused{false};
    std::atomic<std::thread::id> cycleThread{};
    std::mutex pauseMutex;  // control side only
    double sampleTime = 0.0;

    std::thread thread;
    std::mutex sleepMutex;
    std::condition_variable sleepCondition;
    bool stopRequested = false;

    // Manual clocking, under the system mutex.
    int64_t manualBase = 0;
    uint64_t manualFrames = 0;
    uint64_t manualEpoch = 0;

    template <typename F>
    void withPaused(F&& change) {
        if (cycleThread.load() == std::this_thread::get_id()) {
            change();  // from inside one of our own cycles
            return;
        }
        std::lock_guard lock(pauseMutex);
        paused.store(true);
        while ((cycleState.load() & 1u) != 0) {
            std::this_thread::yield();
        }
        change();
        paused.store(false);
    }

    // A new rate or buffer size: the cycles' timing starts again from the change.
    template <typename T>
    void retime(std::atomic<T>& setting, T value) {
        withPaused([&] {
            setting.store(value);
            epoch.fetch_add(1);
        });
    }

    // One cycle of every device on the clock; the device IO thread, or a test stepping it.
    void cycle() noexcept;

    void process() noexcept;

    // The IO thread of realtime clocking: cycles at the clock's rate until stopped.
    void runRealtime();
};

}  // namespace wexlo::hal
