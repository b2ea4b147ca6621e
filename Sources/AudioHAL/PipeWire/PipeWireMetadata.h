#pragma once

#include <pipewire/pipewire.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "AudioHAL/DeviceTable.h"
#include "AudioHAL/PipeWire/PipeWireBackend.h"

namespace wexlo::hal {

// One of the server's metadata objects, bound as the registry announces it: "default" (the
// default devices, and where streams are asked to move) or "settings" (the graph's clock).
// Only subject 0's values are kept. Loop thread, except where said.
struct PipeWireMetadata {
    PipeWireBackend::Impl* impl = nullptr;
    uint32_t id = 0;
    pw_proxy* proxy = nullptr;
    spa_hook listener{};
    std::map<std::string, std::string> values;  // subject 0

    void bind(pw_registry* registry, uint32_t global, PipeWireBackend::Impl& owner);
    void unbind();
    bool bound() const { return proxy != nullptr; }
    void set(uint32_t subject, const char* key, const char* type, const char* value);

    // For "default": the device `key` names, if it may be that default now.
    ObjectID defaultDevice(const DeviceTable& table, const char* key, bool input) const;
    // For "default": asks the session manager for `device` as the default; it makes the choice
    // effective later, and the default's listeners hear of it. Any thread.
    Status setDefault(pw_thread_loop* loop, const DeviceTable& table, bool input, ObjectID device);
};

}  // namespace wexlo::hal
