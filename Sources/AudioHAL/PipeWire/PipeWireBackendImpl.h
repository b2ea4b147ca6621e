#pragma once

#include <pipewire/pipewire.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "AudioHAL/DeviceTable.h"
#include "AudioHAL/ListenerRegistry.h"
#include "AudioHAL/PipeWire/PipeWireBackend.h"
#include "AudioHAL/PipeWire/PipeWireMetadata.h"
#include "AudioHAL/PipeWire/PipeWireRegistry.h"
#include "AudioHAL/PipeWire/PipeWireVisibility.h"

namespace wexlo::hal {

class PipeWireFilterConnection;

// The client loop and the connection to the server, and the parts that work on it: the graph
// model, the two metadata objects, the visibility switch and the IO connections. Events arrive
// on the loop thread; API threads take the loop's lock or read the published table.
struct PipeWireBackend::Impl {
    pw_thread_loop* loop = nullptr;
    pw_context* context = nullptr;
    pw_core* core = nullptr;
    spa_hook coreListener{};
    spa_source* reconnectTimer = nullptr;
    bool connectedFlag = false;  // loop thread
    bool serverLost = false;
    int syncSeq = -1;
    int syncPhase = 0;

    // Loop-thread state.
    PipeWireRegistry registry;
    PipeWireMetadata defaults;
    PipeWireMetadata settings;
    PipeWireVisibility visibility{*this};
    std::set<PipeWireFilterConnection*> connections;

    // Shared with API threads.
    mutable std::mutex tableMutex;
    std::condition_variable tableChanged;
    std::shared_ptr<const DeviceTable> table = std::make_shared<DeviceTable>();
    std::map<std::string, uint32_t> requestedFrames;  // by UID, under tableMutex
    std::atomic<bool> connectedAtomic{false};
    ListenerRegistry listeners;

    ~Impl();
    // Loop thread, or lock held.
    bool connectCore(std::string* error);
    void dropCore();
    void scheduleReconnect(std::chrono::milliseconds after);
    void globalAdded(uint32_t id, const std::string& kind, PipeWireProps props);
    void globalRemoved(uint32_t id);
    void rebuild();
    std::shared_ptr<const DeviceTable> snapshot() const {
        std::lock_guard lock(tableMutex);
        return table;
    }
    template <typename Predicate>
    bool waitForTable(Predicate predicate, std::chrono::milliseconds timeout) {
        std::unique_lock lock(tableMutex);
        return tableChanged.wait_for(lock, timeout, [&] { return predicate(*table); });
    }
};

}  // namespace wexlo::hal
