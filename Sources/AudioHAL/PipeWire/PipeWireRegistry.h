#pragma once

#include <pipewire/pipewire.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <unistd.h>

#include "AudioHAL/DeviceTable.h"
#include "AudioHAL/PipeWire/PipeWireBackend.h"
#include "AudioHAL/WexloDriverDevices.h"

namespace wexlo::hal {

inline constexpr const char* kPipeWireMicUID = WexloDriverDevices::micUID;
inline constexpr const char* kPipeWireSpeakerUID = WexloDriverDevices::speakerUID;
inline constexpr const char* kPipeWireAppIOClass = "Wexlo/AppIO";

using PipeWireProps = std::map<std::string, std::string>;

PipeWireProps pipeWirePropsOf(const spa_dict* dict);
std::string pipeWireValue(const PipeWireProps& props, const std::string& key, const std::string& fallback = {});
long long pipeWireNumber(const PipeWireProps& props, const std::string& key, long long fallback);
bool isPipeWireStreamClass(const std::string& mediaClass);

struct PwNode {
    PipeWireBackend::Impl* impl = nullptr;
    uint32_t id = 0;
    uint64_t serial = 0;
    PipeWireProps props;
    ObjectID object = kUnknownObject;  // ours, for devices
    pw_proxy* proxy = nullptr;         // bound for streams, to follow their state
    spa_hook listener{};
    pw_node_state state = PW_NODE_STATE_SUSPENDED;
    std::string mediaClass() const { return pipeWireValue(props, PW_KEY_MEDIA_CLASS); }
    std::string name() const { return pipeWireValue(props, PW_KEY_NODE_NAME); }
};

struct PwPort {
    uint32_t node = 0;
    bool output = false;
    bool monitor = false;
    uint32_t portID = 0;
};

struct PwLink {
    uint32_t outputNode = 0;
    uint32_t inputNode = 0;
};

struct PwClient {
    int32_t pid = 0;
    std::string appID;
};

// The server's graph as the registry announces it (nodes, ports, links, clients), and the device
// table built from it. Object IDs are ours, handed out as objects first appear. Loop thread.
class PipeWireRegistry {
public:
    // What the table is built from besides the graph; the defaults are left to the caller.
    struct CatalogueInputs {
        const PipeWireProps& settings;
        const std::map<std::string, uint32_t>& requestedFrames;  // by UID
        // Given whether the two public nodes are present, what the plug-in reports as its visibility.
        const std::function<bool(bool micPresent, bool speakerPresent)>& plugInVisible;
    };

    // Binds the registry of `core`; its globals are handed to `impl`, which forwards the graph's here.
    void attach(pw_core* core, PipeWireBackend::Impl& impl);
    void detach();
    pw_registry* proxy() const { return proxy_; }

    // False for a global of another kind.
    bool addGlobal(PipeWireBackend::Impl& impl, uint32_t id, const std::string& kind, PipeWireProps props);
    bool removeGlobal(uint32_t id);
    void clear();

    std::shared_ptr<DeviceTable> catalogue(const CatalogueInputs& inputs);

    PwNode* nodeWithName(const std::string& name);
    PwNode* nodeWithSerial(uint64_t serial);
    PwNode* deviceNode(ObjectID object);
    bool isOtherClient(const PwNode& node) const;
    bool linked(uint32_t a, uint32_t b) const;

    std::map<uint32_t, std::unique_ptr<PwNode>> nodes;
    std::map<uint32_t, PwPort> ports;
    std::map<uint32_t, PwLink> links;
    std::map<uint32_t, PwClient> clients;

private:
    pw_registry* proxy_ = nullptr;
    spa_hook listener_{};
    std::map<int32_t, ObjectID> processIDs_;
    uint64_t plugInSerial_ = 0;  // App IO node the plug-in stands for
    ObjectID plugInID_ = kUnknownObject;
    ObjectID nextID_ = 2;
    int32_t ownPid_ = static_cast<int32_t>(::getpid());
};

double pipeWireGraphRate(const PipeWireProps& settings);

}  // namespace wexlo::hal
