/*
 * Mirrors one metadata object's values into a map, and reads and requests the default devices
 * through it. Events between bind and unbind update the map and have the owner rebuild its table.
 * setDefault writes only to the server; the map changes when the server's event comes back.
 */
#include "AudioHAL/PipeWire/PipeWireMetadata.h"

#include <pipewire/extensions/metadata.h>

#include <nlohmann/json.hpp>

#include "AudioHAL/PipeWire/PipeWireBackendImpl.h"

namespace wexlo::hal {

namespace {

const pw_metadata_events kMetadataEvents = [] {
    pw_metadata_events e{};
    e.version = PW_VERSION_METADATA_EVENTS;
    e.property = [](void* data, uint32_t subject, const char* key, const char* type, const char* text) -> int {
        (void)type;
        auto* metadata = static_cast<PipeWireMetadata*>(data);
        // PW_ID_CORE is 0. Properties set on other subjects, such as single nodes, are neither
        // stored nor a reason to rebuild.
        if (subject != PW_ID_CORE) {
            return 0;
        }
        // A null key means that all of the subject's properties were cleared; a null value removes
        // just that key.
        if (key == nullptr) {
            metadata->values.clear();
        } else if (text == nullptr) {
            metadata->values.erase(key);
        } else {
            metadata->values[key] = text;
        }
        metadata->impl->rebuild();
        return 0;
    };
    return e;
}();

// Parsing with exceptions turned off yields a discarded value for bad JSON, which is not an
// object. {"name":"x"} gives "x"; {"name":3} and broken text give an empty string.
std::string defaultName(const std::string& json) {
    auto parsed = nlohmann::json::parse(json, nullptr, false);
    if (parsed.is_object() && parsed.contains("name") && parsed["name"].is_string()) {
        return parsed["name"].get<std::string>();
    }
    return {};
}

}  // namespace

void PipeWireMetadata::bind(pw_registry* registry, uint32_t global, PipeWireBackend::Impl& owner) {
    // Set before the listener is added, because the event handler calls rebuild through impl. The
    // listener also keeps `this`, so the struct must not move while bound.
    impl = &owner;
    id = global;
    proxy = static_cast<pw_proxy*>(pw_registry_bind(registry, id, PW_TYPE_INTERFACE_Metadata, PW_VERSION_METADATA, 0));
    if (proxy != nullptr) {
        pw_proxy_add_object_listener(proxy, &listener, &kMetadataEvents, this);
    }
}

void PipeWireMetadata::unbind() {
    if (proxy != nullptr) {
        spa_hook_remove(&listener);
        pw_proxy_destroy(proxy);
    }
    proxy = nullptr;
    id = 0;
    // Dropped so that a lost server's defaults are not taken for current ones.
    values.clear();
}

void PipeWireMetadata::set(uint32_t subject, const char* key, const char* type, const char* value) {
    pw_metadata_set_property(reinterpret_cast<pw_metadata*>(proxy), subject, key, type, value);
}

ObjectID PipeWireMetadata::defaultDevice(const DeviceTable& table, const char* key, bool input) const {
    auto it = values.find(key);
    if (it == values.end()) return kUnknownObject;
    const DeviceRecord* device = table.deviceWithUID(defaultName(it->second));
    // A device without channels in the asked direction cannot be that default, even if the
    // metadata names it.
    if (!device || device->hidden || (input ? device->inputChannels : device->outputChannels) == 0) {
        return kUnknownObject;
    }
    return device->id;
}

// The device is checked against the caller's table before the lock is taken. kNoError means that
// the request was sent, not that the default has changed.
Status PipeWireMetadata::setDefault(pw_thread_loop* loop, const DeviceTable& table, bool input, ObjectID device) {
    const DeviceRecord* record = table.device(device);
    if (record == nullptr) {
        return kBadDeviceError;
    }
    if (record->hidden || (input ? record->inputChannels : record->outputChannels) == 0) {
        return kIllegalOperationError;
    }
    const std::string json = nlohmann::json{{"name", record->uid}}.dump();
    pw_thread_loop_lock(loop);
    // Checked under the lock, since unbind on the loop thread may clear it at any time before.
    if (proxy == nullptr) {
        pw_thread_loop_unlock(loop);
        return kNotRunningError;
    }
    set(PW_ID_CORE, input ? "default.configured.audio.source" : "default.configured.audio.sink", "Spa:String:JSON",
        json.c_str());
    pw_thread_loop_unlock(loop);
    return kNoError;
}

}  // namespace wexlo::hal
