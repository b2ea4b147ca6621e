#pragma once

#include <pipewire/filter.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "AudioHAL/PipeWire/GraphPositions.h"
#include "AudioHAL/PipeWire/PipeWireBackend.h"

namespace wexlo::hal {

class PipeWireRegistry;

// One IO client on one device: a pw_filter with a port per device channel in each direction it
// uses, linked by us to the device's ports (for App IO: the mic's input and the speaker's monitor).
class PipeWireFilterConnection final : public IOConnection {
public:
    // Cycles never exceed this many frames; buffers are sized for it.
    static constexpr uint32_t kQuantumLimit = 8192;

    PipeWireFilterConnection(PipeWireBackend::Impl& impl, IOClient& client, ObjectID device, std::string uid,
                             uint32_t inputs, uint32_t outputs);
    ~PipeWireFilterConnection() override;

    // Loop thread, lock held.
    Status start(pw_core* core, double rate, uint32_t frames);
    // Links the filter's ports to the device's, channel by channel, and drops links no longer
    // wanted. Loop thread.
    void relink(PipeWireRegistry& registry, pw_core* core);
    // The server went away: release the filter and links before their core goes. The unit
    // keeps its connection, which gets no more cycles. Loop thread, lock held.
    void orphan();

    ObjectID device() const { return device_; }

private:
    uint32_t filterNode() const { return filter_ ? pw_filter_get_node_id(filter_) : SPA_ID_INVALID; }
    void process(spa_io_position* position) noexcept;

    PipeWireBackend::Impl& impl_;
    IOClient& client_;
    const ObjectID device_;
    const std::string uid_;
    const uint32_t inputs_;
    const uint32_t outputs_;
    pw_filter* filter_ = nullptr;
    spa_hook listener_{};
    std::vector<void*> inputPorts_;
    std::vector<void*> outputPorts_;
    std::vector<const float*> inputPointers_;
    std::vector<float*> outputPointers_;
    std::vector<float> silence_;
    std::vector<float> scratch_;
    std::atomic<bool> active_{true};
    std::atomic<int> inCycle_{0};
    // IO thread only.
    bool flowing_ = false;
    GraphPositionTrack positions_;
    std::map<std::pair<uint32_t, uint32_t>, pw_proxy*> links_;  // (output port, input port)
};

}  // namespace wexlo::hal
