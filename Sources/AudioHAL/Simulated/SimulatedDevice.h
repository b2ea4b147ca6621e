#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "AudioHAL/Simulated/SimulatedAudioSystem.h"

namespace wexlo::hal {

// A device of the simulated server: what it reports, and the buffers its cycles run on.
struct SimulatedAudioSystem::Device {
    static constexpr size_t kMaxClients = 16;

    ObjectID id = kUnknownObject;
    SimulatedDeviceSpec spec;  // rate and buffer size live on the clock
    std::shared_ptr<Clock> clock;
    bool hidden = false;
    bool externalRunning = false;
    uint32_t connections = 0;
    bool reportedRunning = false;

    // IO state: used by cycles, changed by the control side only while the clock is paused.
    std::vector<float> inputStorage;
    std::vector<float> outputStorage;
    std::vector<float> previousOutput;  // last cycle's output, for devices that loop back
    std::vector<float*> inputPointers;
    std::vector<float*> outputPointers;
    std::shared_ptr<InputSource> source;
    std::shared_ptr<OutputSink> sink;
    std::array<IOClient*, kMaxClients> clients{};
    Device* loopbackFrom = nullptr;
    std::atomic<uint32_t> buffersToLose{0};  // cycles still to run without buffers

    void allocate();
};

template <typename F>
bool SimulatedAudioSystem::withDevice(std::string_view uid, F&& change) {
    std::lock_guard lock(mutex_);
    auto device = deviceByUIDLocked(uid);
    if (!device) {
        return false;
    }
    change(*device);
    return true;
}

}  // namespace wexlo::hal
