#include "AudioHAL/PipeWire/PipeWireBackend.h"

#include <pipewire/extensions/metadata.h>
#include <pipewire/filter.h>
#include <pipewire/pipewire.h>
#include <spa/param/latency-utils.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <thread>

#include "AudioHAL/DeviceTable.h"
#include "AudioHAL/ListenerRegistry.h"
#include "AudioHAL/PipeWire/GraphPositions.h"
#include "AudioHAL/Selectors.h"
#include "AudioHAL/WexloDriverDevices.h"

namespace wexlo::hal {

namespace {

constexpr const char* kMicUID = WexloDriverDevices::micUID;
constexpr const char* kSpeakerUID = WexloDriverDevices::speakerUID;
constexpr const char* kAppIOUID = WexloDriverDevices::appIOUID;
constexpr const char* kDriverBundleID = "jp.orvane7.wexlo.driver";
constexpr const char* kAppIOClass = "Wexlo/AppIO";
constexpr uint32_t kQuantumLimit = 8192;
constexpr auto kReconnectInterval = std::chrono::milliseconds(300);
// How long showing the devices keeps trying to bring other clients' streams back.
constexpr auto kMoveBackLimit = std::chrono::milliseconds(3000);

using Props = std::map<std::string, std::string>;

Props propsOf(const spa_dict* dict) {
    Props props;
    if (dict != nullptr) {
        const spa_dict_item* item;
        spa_dict_for_each(item, dict) {
            if (item->key != nullptr && item->value != nullptr) {
                props.emplace(item->key, item->value);
            }
        }
    }
    return props;
}

std::string value(const Props& props, const std::string& key, const std::string& fallback = {}) {
    auto it = props.find(key);
    return it == props.end() ? fallback : it->second;
}

long long number(const Props& props, const std::string& key, long long fallback) {
    auto it = props.find(key);
    if (it == props.end()) {
        return fallback;
    }
    try {
        return std::stoll(it->second);
    } catch (...) {
        return fallback;
    }
}

bool isDeviceClass(const std::string& mediaClass) {
    return mediaClass == "Audio/Sink" || mediaClass == "Audio/Source" || mediaClass == "Audio/Source/Virtual" ||
           mediaClass == "Audio/Duplex" || mediaClass == kAppIOClass;
}

bool isStreamClass(const std::string& mediaClass) {
    return mediaClass.rfind("Stream/", 0) == 0;
}

// What the driver fragment declares for the two public nodes; used to re-create them.
// No suspend timer: WirePlumber 0.4's suspend script crashes when its timer fires on a node that
// was destroyed in between, which the visibility blink does.
pw_properties* publicNodeProperties(const std::string& uid) {
    const bool mic = uid == kMicUID;
    return pw_properties_new("factory.name", "support.null-audio-sink", "node.name", uid.c_str(),
                             "node.description", mic ? WexloDriverDevices::micName : WexloDriverDevices::speakerName,
                             "media.class",
                             mic ? "Audio/Source/Virtual" : "Audio/Sink", "audio.position", "[ FL FR ]",
                             "audio.rate", "48000", "priority.session", "1", "priority.driver", "1",
                             "object.linger", "true", "session.suspend-timeout-seconds", "0", nullptr);
}

std::string defaultName(const std::string& json) {
    auto parsed = nlohmann::json::parse(json, nullptr, false);
    if (parsed.is_object() && parsed.contains("name") && parsed["name"].is_string()) {
        return parsed["name"].get<std::string>();
    }
    return {};
}

}  // namespace

// --- model ---------------------------------------------------------------------------------------

struct PwNode {
    PipeWireBackend::Impl* impl = nullptr;
    uint32_t id = 0;
    uint64_t serial = 0;
    Props props;
    ObjectID object = kUnknownObject;  // ours, for devices
    pw_proxy* proxy = nullptr;         // bound for streams, to follow their state
    spa_hook listener{};
    pw_node_state state = PW_NODE_STATE_SUSPENDED;
    std::string mediaClass() const { return value(props, PW_KEY_MEDIA_CLASS); }
    std::string name() const { return value(props, PW_KEY_NODE_NAME); }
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

class PwConnection;

struct PipeWireBackend::Impl {
    pw_thread_loop* loop = nullptr;
    pw_context* context = nullptr;
    pw_core* core = nullptr;
    pw_registry* registry = nullptr;
    spa_hook coreListener{};
    spa_hook registryListener{};
    spa_source* reconnectTimer = nullptr;
    bool connectedFlag = false;  // loop thread
    bool serverLost = false;
    int syncSeq = -1;
    int syncPhase = 0;

    // Loop-thread state.
    std::map<uint32_t, std::unique_ptr<PwNode>> nodes;
    std::map<uint32_t, PwPort> ports;
    std::map<uint32_t, PwLink> links;
    std::map<uint32_t, PwClient> clients;
    struct Metadata {
        Impl* impl = nullptr;
        uint32_t id = 0;
        pw_proxy* proxy = nullptr;
        spa_hook listener{};
        std::map<std::string, std::string> values;  // subject 0
    };
    Metadata defaults;
    Metadata settings;
    std::map<int32_t, ObjectID> processIDs;
    uint64_t plugInSerial = 0;  // App IO node the plug-in stands for
    ObjectID plugInID = kUnknownObject;
    ObjectID nextID = 2;
    std::vector<pw_proxy*> createdNodes;
    std::set<PwConnection*> connections;
    // Other clients' streams that were on a public node when it was hidden: (stream serial, uid).
    std::vector<std::pair<uint64_t, std::string>> blinkedStreams;
    std::set<uint64_t> movesAsked;  // serials
    // The visibility last asked for, until it has taken effect; the plug-in reports "hidden"
    // meanwhile, so that a reader on the main thread can tell when a show is complete.
    std::optional<bool> visibilityRequest;
    bool reportedVisible = false;
    spa_source* moveBackTimer = nullptr;
    bool moveBackArmed = false;
    bool moveBackExpired = false;
    // A show asked for while a hide is still under way creates the nodes once the old ones are
    // gone; a hide asked for while a show is still under way removes the nodes as they arrive.
    bool createWhenGone = false;
    bool removeArrivals = false;
    std::set<uint32_t> removing;  // public nodes asked to go

    // Shared with API threads.
    mutable std::mutex tableMutex;
    std::condition_variable tableChanged;
    std::shared_ptr<const DeviceTable> table = std::make_shared<DeviceTable>();
    std::map<std::string, uint32_t> requestedFrames;  // by UID, under tableMutex
    std::atomic<bool> connectedAtomic{false};
    ListenerRegistry listeners;

    ~Impl();
    bool connectCore(std::string* error);
    void dropCore();
    void scheduleReconnect(std::chrono::milliseconds after);
    void rebuild();
    void updateLinks();
    std::shared_ptr<const DeviceTable> snapshot() const {
        std::lock_guard lock(tableMutex);
        return table;
    }
    template <typename Predicate>
    bool waitForTable(Predicate predicate, std::chrono::milliseconds timeout) {
        std::unique_lock lock(tableMutex);
        return tableChanged.wait_for(lock, timeout, [&] { return predicate(*table); });
    }
    PwNode* nodeWithName(const std::string& name) {
        for (auto& [id, node] : nodes) {
            if (node->name() == name) return node.get();
        }
        return nullptr;
    }
    PwNode* deviceNode(ObjectID object) {
        for (auto& [id, node] : nodes) {
            if (node->object == object && object != kUnknownObject) return node.get();
        }
        return nullptr;
    }
    int32_t ownPid = static_cast<int32_t>(::getpid());
    bool isOtherClient(const PwNode& node) const {
        auto it = clients.find(static_cast<uint32_t>(number(node.props, PW_KEY_CLIENT_ID, -1)));
        return it != clients.end() && it->second.pid != ownPid && it->second.pid != 0;
    }
    double graphRate() const {
        const long long forced = number(settings.values, "clock.force-rate", 0);
        return static_cast<double>(forced > 0 ? forced : number(settings.values, "clock.rate", 48000));
    }
    Status setDefault(bool input, ObjectID device);
    Status setVisible(bool visible);
    bool moveBlinkedStreams();
    void createPublicNodes();
    void removePublicNodes();
    bool advanceVisibility(bool micPresent, bool speakerPresent);
    void armMoveBackTimer(bool on);
};

// --- IO connections ------------------------------------------------------------------------------

// One IO client on one device: a pw_filter with a port per device channel in each direction it
// uses, linked by us to the device's ports (for App IO: the mic's input and the speaker's monitor).
class PwConnection final : public IOConnection {
public:
    PwConnection(PipeWireBackend::Impl& impl, IOClient& client, ObjectID device, std::string uid, uint32_t inputs,
                 uint32_t outputs)
        : impl_(impl), client_(client), device_(device), uid_(std::move(uid)), inputs_(inputs), outputs_(outputs) {
        inputPointers_.assign(inputs_, nullptr);
        outputPointers_.assign(outputs_, nullptr);
        silence_.assign(kQuantumLimit, 0.0f);
        scratch_.assign(static_cast<size_t>(kQuantumLimit) * std::max<uint32_t>(outputs_, 1), 0.0f);
    }

    // Loop thread, lock held.
    Status start(double rate, uint32_t frames) {
        const std::string name = "wexlo." + uid_ + (inputs_ ? ".in" : "") + (outputs_ ? ".out" : "");
        const std::string latency = std::to_string(frames) + "/" + std::to_string(static_cast<long>(rate));
        pw_properties* props = pw_properties_new(
            PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY, inputs_ && outputs_ ? "Duplex" : inputs_ ? "Capture" : "Playback",
            PW_KEY_MEDIA_ROLE, "DSP", PW_KEY_NODE_NAME, name.c_str(), PW_KEY_NODE_DESCRIPTION, name.c_str(),
            PW_KEY_NODE_AUTOCONNECT, "false", PW_KEY_NODE_DONT_RECONNECT, "true", PW_KEY_NODE_LATENCY,
            latency.c_str(),
            // One group: every device our units touch follows one driver, so a route's two ends
            // never drift apart on clocks of their own (the server resamples followers instead).
            PW_KEY_NODE_GROUP, "wexlo.io", nullptr);
        filter_ = pw_filter_new(impl_.core, name.c_str(), props);
        if (filter_ == nullptr) {
            return kUnspecifiedError;
        }
        static const pw_filter_events events = [] {
            pw_filter_events e{};
            e.version = PW_VERSION_FILTER_EVENTS;
            e.process = [](void* data, spa_io_position* position) {
                static_cast<PwConnection*>(data)->process(position);
            };
            return e;
        }();
        pw_filter_add_listener(filter_, &listener_, &events, this);
        auto addPorts = [&](uint32_t count, spa_direction direction, std::vector<void*>& out) {
            for (uint32_t c = 0; c < count; ++c) {
                const std::string portName = std::string(direction == SPA_DIRECTION_INPUT ? "in_" : "out_") +
                                             std::to_string(c + 1);
                void* port = pw_filter_add_port(
                    filter_, direction, PW_FILTER_PORT_FLAG_MAP_BUFFERS, sizeof(int),
                    pw_properties_new(PW_KEY_FORMAT_DSP, "32 bit float mono audio", PW_KEY_PORT_NAME,
                                      portName.c_str(), nullptr),
                    nullptr, 0);
                out.push_back(port);
            }
        };
        addPorts(inputs_, SPA_DIRECTION_INPUT, inputPorts_);
        addPorts(outputs_, SPA_DIRECTION_OUTPUT, outputPorts_);
        if (pw_filter_connect(filter_, PW_FILTER_FLAG_RT_PROCESS, nullptr, 0) < 0) {
            return kUnspecifiedError;
        }
        return kNoError;
    }

    ~PwConnection() override {
        active_.store(false, std::memory_order_seq_cst);
        pw_thread_loop_lock(impl_.loop);
        impl_.connections.erase(this);
        for (auto& [key, proxy] : links_) {
            pw_proxy_destroy(proxy);
        }
        links_.clear();
        if (filter_ != nullptr) {
            spa_hook_remove(&listener_);
            pw_filter_destroy(filter_);
        }
        pw_thread_loop_unlock(impl_.loop);
        // A cycle that started before `active_` fell is finished before we return.
        while (inCycle_.load(std::memory_order_seq_cst) != 0) {
            std::this_thread::yield();
        }
    }

    ObjectID device() const { return device_; }
    const std::string& uid() const { return uid_; }
    uint32_t filterNode() const { return filter_ ? pw_filter_get_node_id(filter_) : SPA_ID_INVALID; }
    uint32_t inputs() const { return inputs_; }
    uint32_t outputs() const { return outputs_; }
    std::map<std::pair<uint32_t, uint32_t>, pw_proxy*>& links() { return links_; }
    // The server went away: release the filter and links before their core goes. The unit
    // keeps its connection, which gets no more cycles. Loop thread, lock held.
    void orphan() {
        for (auto& [key, proxy] : links_) {
            pw_proxy_destroy(proxy);
        }
        links_.clear();
        if (filter_ != nullptr) {
            spa_hook_remove(&listener_);
            pw_filter_destroy(filter_);
            filter_ = nullptr;
        }
    }

private:
    void process(spa_io_position* position) noexcept {
        inCycle_.fetch_add(1, std::memory_order_seq_cst);
        if (active_.load(std::memory_order_seq_cst) && position != nullptr) {
            const uint32_t frames = static_cast<uint32_t>(position->clock.duration);
            if (frames > 0 && frames <= kQuantumLimit) {
                bool missing = false;
                for (uint32_t c = 0; c < inputs_; ++c) {
                    auto* buffer = static_cast<const float*>(pw_filter_get_dsp_buffer(inputPorts_[c], frames));
                    missing |= buffer == nullptr;
                    inputPointers_[c] = buffer ? buffer : silence_.data();
                }
                for (uint32_t c = 0; c < outputs_; ++c) {
                    auto* buffer = static_cast<float*>(pw_filter_get_dsp_buffer(outputPorts_[c], frames));
                    missing |= buffer == nullptr;
                    outputPointers_[c] = buffer ? buffer : scratch_.data() + static_cast<size_t>(c) * kQuantumLimit;
                    std::memset(outputPointers_[c], 0, frames * sizeof(float));
                }
                // Until our links carry buffers the route has not begun, so nothing counts as lost.
                flowing_ = flowing_ || !missing;
                IOCycle cycle;
                cycle.bufferMissing = flowing_ && missing;
                if (flowing_) {
                    const spa_io_clock& clock = position->clock;
                    cycle.skippedCycles = static_cast<uint32_t>(std::min<uint64_t>(
                        positions_.follow(clock.id, clock.rate.denom, clock.position, clock.duration).skipped,
                        UINT32_MAX));
                }
                cycle.input = inputs_ ? inputPointers_.data() : nullptr;
                cycle.inputChannels = inputs_;
                cycle.output = outputs_ ? outputPointers_.data() : nullptr;
                cycle.outputChannels = outputs_;
                cycle.frames = frames;
                cycle.sampleRate = static_cast<double>(position->clock.rate.denom);
                cycle.time.sampleTime = static_cast<double>(position->clock.position);
                cycle.time.hostTime = position->clock.nsec;
                client_.ioCycle(cycle);
            }
        }
        inCycle_.fetch_sub(1, std::memory_order_seq_cst);
    }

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

// --- registry and model events -------------------------------------------------------------------

namespace {

const pw_node_events kNodeEvents = [] {
    pw_node_events e{};
    e.version = PW_VERSION_NODE_EVENTS;
    e.info = [](void* data, const pw_node_info* info) {
        auto* node = static_cast<PwNode*>(data);
        if (info->state != node->state) {
            node->state = info->state;
            node->impl->rebuild();
        }
    };
    return e;
}();

const pw_metadata_events kMetadataEvents = [] {
    pw_metadata_events e{};
    e.version = PW_VERSION_METADATA_EVENTS;
    e.property = [](void* data, uint32_t subject, const char* key, const char* type, const char* text) -> int {
        (void)type;
        auto* metadata = static_cast<PipeWireBackend::Impl::Metadata*>(data);
        if (subject != PW_ID_CORE) {
            return 0;
        }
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

void unbindMetadata(PipeWireBackend::Impl::Metadata& metadata) {
    if (metadata.proxy != nullptr) {
        spa_hook_remove(&metadata.listener);
        pw_proxy_destroy(metadata.proxy);
    }
    metadata.proxy = nullptr;
    metadata.id = 0;
    metadata.values.clear();
}

void unbindNode(PwNode& node) {
    if (node.proxy != nullptr) {
        spa_hook_remove(&node.listener);
        pw_proxy_destroy(node.proxy);
        node.proxy = nullptr;
    }
}

void onGlobal(void* data, uint32_t id, uint32_t permissions, const char* type, uint32_t version,
              const spa_dict* dict) {
    (void)permissions;
    (void)version;
    auto& impl = *static_cast<PipeWireBackend::Impl*>(data);
    const std::string kind = type ? type : "";
    Props props = propsOf(dict);
    if (kind == PW_TYPE_INTERFACE_Node) {
        auto node = std::make_unique<PwNode>();
        node->impl = &impl;
        node->id = id;
        node->serial = static_cast<uint64_t>(number(props, PW_KEY_OBJECT_SERIAL, id));
        node->props = std::move(props);
        const std::string mediaClass = node->mediaClass();
        if (isDeviceClass(mediaClass)) {
            node->object = impl.nextID++;
        } else if (isStreamClass(mediaClass)) {
            node->proxy = static_cast<pw_proxy*>(
                pw_registry_bind(impl.registry, id, PW_TYPE_INTERFACE_Node, PW_VERSION_NODE, 0));
            if (node->proxy != nullptr) {
                pw_proxy_add_object_listener(node->proxy, &node->listener, &kNodeEvents, node.get());
            }
        }
        impl.nodes[id] = std::move(node);
    } else if (kind == PW_TYPE_INTERFACE_Port) {
        PwPort port;
        port.node = static_cast<uint32_t>(number(props, PW_KEY_NODE_ID, 0));
        port.output = value(props, PW_KEY_PORT_DIRECTION) == "out";
        port.monitor = value(props, PW_KEY_PORT_MONITOR) == "true";
        port.portID = static_cast<uint32_t>(number(props, PW_KEY_PORT_ID, 0));
        impl.ports[id] = port;
    } else if (kind == PW_TYPE_INTERFACE_Link) {
        impl.links[id] = PwLink{static_cast<uint32_t>(number(props, PW_KEY_LINK_OUTPUT_NODE, 0)),
                                static_cast<uint32_t>(number(props, PW_KEY_LINK_INPUT_NODE, 0))};
    } else if (kind == PW_TYPE_INTERFACE_Client) {
        // The socket's credentials first: a client cannot claim another process's id with them.
        long long pid = number(props, PW_KEY_SEC_PID, 0);
        if (pid <= 0) pid = number(props, PW_KEY_APP_PROCESS_ID, 0);
        std::string appID = value(props, PW_KEY_APP_ID);
        if (appID.empty()) appID = value(props, "pipewire.access.portal.app_id");
        impl.clients[id] = PwClient{static_cast<int32_t>(pid), appID};
    } else if (kind == PW_TYPE_INTERFACE_Metadata) {
        const std::string name = value(props, PW_KEY_METADATA_NAME);
        PipeWireBackend::Impl::Metadata* metadata =
            name == "default" ? &impl.defaults : name == "settings" ? &impl.settings : nullptr;
        if (metadata != nullptr && metadata->proxy == nullptr) {
            metadata->impl = &impl;
            metadata->id = id;
            metadata->proxy = static_cast<pw_proxy*>(
                pw_registry_bind(impl.registry, id, PW_TYPE_INTERFACE_Metadata, PW_VERSION_METADATA, 0));
            if (metadata->proxy != nullptr) {
                pw_proxy_add_object_listener(metadata->proxy, &metadata->listener, &kMetadataEvents, metadata);
            }
        }
        return;
    } else {
        return;
    }
    impl.rebuild();
}

void onGlobalRemove(void* data, uint32_t id) {
    auto& impl = *static_cast<PipeWireBackend::Impl*>(data);
    if (auto it = impl.nodes.find(id); it != impl.nodes.end()) {
        unbindNode(*it->second);
        impl.nodes.erase(it);
        impl.removing.erase(id);
    } else if (impl.ports.erase(id) == 0 && impl.links.erase(id) == 0 && impl.clients.erase(id) == 0) {
        if (impl.defaults.id == id && impl.defaults.proxy) {
            unbindMetadata(impl.defaults);
        } else if (impl.settings.id == id && impl.settings.proxy) {
            unbindMetadata(impl.settings);
        } else {
            return;
        }
    }
    impl.rebuild();
}

const pw_registry_events kRegistryEvents = [] {
    pw_registry_events e{};
    e.version = PW_VERSION_REGISTRY_EVENTS;
    e.global = onGlobal;
    e.global_remove = onGlobalRemove;
    return e;
}();

const pw_core_events kCoreEvents = [] {
    pw_core_events e{};
    e.version = PW_VERSION_CORE_EVENTS;
    e.done = [](void* data, uint32_t id, int seq) {
        auto& impl = *static_cast<PipeWireBackend::Impl*>(data);
        if (id != PW_ID_CORE || seq != impl.syncSeq) {
            return;
        }
        if (impl.syncPhase == 1) {
            // The objects bound during the first round report in the second.
            impl.syncPhase = 2;
            impl.syncSeq = pw_core_sync(impl.core, PW_ID_CORE, impl.syncSeq);
            return;
        }
        impl.syncPhase = 0;
        impl.connectedFlag = true;
        impl.connectedAtomic.store(true);
        impl.rebuild();
    };
    e.error = [](void* data, uint32_t id, int seq, int res, const char* message) {
        (void)seq;
        (void)message;
        auto& impl = *static_cast<PipeWireBackend::Impl*>(data);
        if (id == PW_ID_CORE && res == -EPIPE) {
            // Not from inside the core's own event: the timer drops it and reconnects.
            impl.serverLost = true;
            impl.scheduleReconnect(std::chrono::milliseconds(1));
        }
    };
    return e;
}();

}  // namespace

bool PipeWireBackend::Impl::connectCore(std::string* error) {
    core = pw_context_connect(context, nullptr, 0);
    if (core == nullptr) {
        if (error != nullptr) {
            const char* runtime = std::getenv("PIPEWIRE_RUNTIME_DIR");
            if (runtime == nullptr) runtime = std::getenv("XDG_RUNTIME_DIR");
            const char* remote = std::getenv("PIPEWIRE_REMOTE");
            const int failure = errno;
            const std::string socket = remote && remote[0] == '/'
                                           ? std::string(remote)
                                           : std::string(runtime ? runtime : "(no runtime directory)") + "/" +
                                                 (remote ? remote : "pipewire-0");
            // A missing socket reads as "Host is down" through errno; say what it is.
            struct stat info {};
            *error = "no PipeWire server reachable at " + socket + ": " +
                     (::stat(socket.c_str(), &info) != 0 && errno == ENOENT ? std::string("there is no socket there")
                                                                             : std::string(std::strerror(failure)));
        }
        return false;
    }
    pw_core_add_listener(core, &coreListener, &kCoreEvents, this);
    registry = pw_core_get_registry(core, PW_VERSION_REGISTRY, 0);
    pw_registry_add_listener(registry, &registryListener, &kRegistryEvents, this);
    syncPhase = 1;
    syncSeq = pw_core_sync(core, PW_ID_CORE, 0);
    return true;
}

// The server is gone (or we are shutting down): forget everything it told us.
void PipeWireBackend::Impl::dropCore() {
    if (core == nullptr) {
        return;
    }
    for (PwConnection* connection : connections) {
        connection->orphan();
    }
    for (auto& [id, node] : nodes) {
        unbindNode(*node);
    }
    nodes.clear();
    ports.clear();
    links.clear();
    clients.clear();
    unbindMetadata(defaults);
    unbindMetadata(settings);
    // The nodes themselves linger on the server.
    for (pw_proxy* proxy : createdNodes) {
        pw_proxy_destroy(proxy);
    }
    createdNodes.clear();
    spa_hook_remove(&registryListener);
    pw_proxy_destroy(reinterpret_cast<pw_proxy*>(registry));
    registry = nullptr;
    spa_hook_remove(&coreListener);
    pw_core_disconnect(core);
    core = nullptr;
    // A change in flight ends with the server; the next server's nodes are what counts.
    visibilityRequest.reset();
    blinkedStreams.clear();
    movesAsked.clear();
    createWhenGone = false;
    removeArrivals = false;
    removing.clear();
    if (moveBackArmed) armMoveBackTimer(false);
    connectedFlag = false;
    syncPhase = 0;
    connectedAtomic.store(false);
}

void PipeWireBackend::Impl::scheduleReconnect(std::chrono::milliseconds after) {
    timespec value{};
    value.tv_nsec = std::chrono::duration_cast<std::chrono::nanoseconds>(after).count();
    pw_loop_update_timer(pw_thread_loop_get_loop(loop), reconnectTimer, &value, nullptr, false);
}

PipeWireBackend::Impl::~Impl() {
    if (loop != nullptr) {
        pw_thread_loop_lock(loop);
        dropCore();
        if (reconnectTimer != nullptr) {
            pw_loop_destroy_source(pw_thread_loop_get_loop(loop), reconnectTimer);
        }
        if (moveBackTimer != nullptr) {
            pw_loop_destroy_source(pw_thread_loop_get_loop(loop), moveBackTimer);
        }
        pw_thread_loop_unlock(loop);
        pw_thread_loop_stop(loop);
        if (context != nullptr) {
            pw_context_destroy(context);
        }
        pw_thread_loop_destroy(loop);
    }
}

// Rebuilds the device table from the model, tells listeners what changed and keeps the links
// of our IO connections in step. Loop thread.
void PipeWireBackend::Impl::rebuild() {
    if (syncPhase != 0) {
        return;  // the first picture is not complete yet
    }
    auto next = std::make_shared<DeviceTable>();
    const double rate = graphRate();
    const long long forcedQuantum = number(settings.values, "clock.force-quantum", 0);
    const uint32_t quantum = static_cast<uint32_t>(number(settings.values, "clock.quantum", 1024));
    const uint32_t minQuantum = static_cast<uint32_t>(number(settings.values, "clock.min-quantum", 32));
    const uint32_t maxQuantum = static_cast<uint32_t>(number(settings.values, "clock.max-quantum", 2048));
    std::map<std::string, uint32_t> requested;
    {
        std::lock_guard lock(tableMutex);
        requested = requestedFrames;
    }
    // Which device nodes other clients' streams are linked with, and how.
    std::map<uint32_t, bool> deviceRunning;
    struct ProcessUse {
        std::set<ObjectID> inputs, outputs;
        bool runningInput = false, runningOutput = false;
    };
    std::map<int32_t, ProcessUse> uses;
    for (const auto& [id, node] : nodes) {
        if (!isStreamClass(node->mediaClass()) || !isOtherClient(*node)) {
            continue;
        }
        const int32_t pid = clients.at(static_cast<uint32_t>(number(node->props, PW_KEY_CLIENT_ID, 0))).pid;
        const bool input = node->mediaClass().find("Input") != std::string::npos;
        const bool running = node->state == PW_NODE_STATE_RUNNING;
        auto& use = uses[pid];
        for (const auto& [linkID, link] : links) {
            const uint32_t other = input ? (link.inputNode == id ? link.outputNode : 0)
                                         : (link.outputNode == id ? link.inputNode : 0);
            auto device = nodes.find(other);
            if (other == 0 || device == nodes.end() || device->second->object == kUnknownObject) {
                continue;
            }
            (input ? use.inputs : use.outputs).insert(device->second->object);
            if (running) {
                deviceRunning[other] = true;
                (input ? use.runningInput : use.runningOutput) = true;
            }
        }
    }
    ObjectID appIO = kUnknownObject;
    uint64_t appIOSerial = 0;
    bool micPresent = false, speakerPresent = false;
    std::vector<std::pair<ObjectID, const PwNode*>> devices;
    for (const auto& [id, node] : nodes) {
        if (node->object != kUnknownObject) devices.emplace_back(node->object, node.get());
    }
    std::sort(devices.begin(), devices.end());
    for (const auto& [object, node] : devices) {
        DeviceRecord record;
        record.id = object;
        record.uid = node->name();
        record.name = value(node->props, PW_KEY_NODE_DESCRIPTION, value(node->props, PW_KEY_NODE_NICK, record.uid));
        const std::string mediaClass = node->mediaClass();
        // A source's capture ports are its outputs (null sources mark them as monitors); a sink's
        // monitor outputs are not channels of the device.
        uint32_t inPorts = 0, outPorts = 0, monitorPorts = 0;
        for (const auto& [portID, port] : ports) {
            if (port.node != node->id) continue;
            if (!port.output) ++inPorts;
            else if (port.monitor) ++monitorPorts;
            else ++outPorts;
        }
        if (mediaClass == kAppIOClass) {
            record.inputChannels = inPorts;
            record.outputChannels = inPorts;
            record.hidden = true;
            appIO = object;
            appIOSerial = node->serial;
        } else if (mediaClass == "Audio/Sink") {
            record.outputChannels = inPorts;
        } else if (mediaClass == "Audio/Duplex") {
            record.inputChannels = outPorts;
            record.outputChannels = inPorts;
        } else {
            record.inputChannels = outPorts + monitorPorts;
        }
        record.sampleRate = rate;
        record.minimumBufferFrames = minQuantum;
        record.maximumBufferFrames = maxQuantum;
        if (forcedQuantum > 0) {
            record.bufferFrames = static_cast<uint32_t>(forcedQuantum);
        } else if (auto it = requested.find(record.uid); it != requested.end()) {
            // What the graph will run for that request: the server rounds a quantum down to a
            // power of two unless told otherwise.
            uint32_t frames = it->second;
            if (value(settings.values, "clock.power-of-two-quantum", "true") != "false") {
                while ((frames & (frames - 1)) != 0) frames &= frames - 1;
            }
            record.bufferFrames = std::clamp(frames, minQuantum, maxQuantum);
        } else {
            record.bufferFrames = quantum;
        }
        record.runningSomewhere = deviceRunning.count(node->id) != 0;
        micPresent |= record.uid == kMicUID;
        speakerPresent |= record.uid == kSpeakerUID;
        next->devices.push_back(std::move(record));
    }
    if (appIO != kUnknownObject) {
        if (plugInSerial != appIOSerial) {
            plugInSerial = appIOSerial;
            plugInID = nextID++;
        }
        next->plugIns.push_back({plugInID, kDriverBundleID, "Wexlo Driver", advanceVisibility(micPresent, speakerPresent)});
    }
    // One process object per process, other than ours.
    std::map<int32_t, ProcessRecord> processes;
    for (const auto& [id, client] : clients) {
        if (client.pid <= 0 || client.pid == ownPid) continue;
        ProcessRecord& record = processes[client.pid];
        record.pid = client.pid;
        if (record.bundleID.empty()) record.bundleID = client.appID;
    }
    for (auto it = processIDs.begin(); it != processIDs.end();) {
        it = processes.count(it->first) ? std::next(it) : processIDs.erase(it);
    }
    for (auto& [pid, record] : processes) {
        auto [slot, added] = processIDs.emplace(pid, kUnknownObject);
        if (added) slot->second = nextID++;
        record.id = slot->second;
        const auto& use = uses[pid];
        record.inputDevices.assign(use.inputs.begin(), use.inputs.end());
        record.outputDevices.assign(use.outputs.begin(), use.outputs.end());
        record.runningInput = use.runningInput;
        record.runningOutput = use.runningOutput;
        next->processes.push_back(std::move(record));
    }
    std::sort(next->processes.begin(), next->processes.end(),
              [](const ProcessRecord& a, const ProcessRecord& b) { return a.id < b.id; });
    auto defaultOf = [&](const char* key, bool input) {
        auto it = defaults.values.find(key);
        if (it == defaults.values.end()) return kUnknownObject;
        const DeviceRecord* device = next->deviceWithUID(defaultName(it->second));
        if (!device || device->hidden || (input ? device->inputChannels : device->outputChannels) == 0) {
            return kUnknownObject;
        }
        return device->id;
    };
    next->defaultInput = defaultOf("default.audio.source", true);
    next->defaultOutput = defaultOf("default.audio.sink", false);

    std::shared_ptr<const DeviceTable> previous;
    {
        std::lock_guard lock(tableMutex);
        previous = table;
        table = next;
    }
    tableChanged.notify_all();
    std::map<ObjectID, std::vector<PropertyAddress>> grouped;
    for (const auto& [object, address] : changedProperties(*previous, *next)) {
        grouped[object].push_back(address);
    }
    for (const auto& [object, addresses] : grouped) {
        listeners.notify(object, addresses);
    }
    updateLinks();
}

// Links each connection's filter ports to its device's ports, channel by channel. App IO's
// output goes into the mic's input ports and its input reads the speaker's monitor; while those
// nodes are hidden, App IO's own ports stand in so the routes keep running. Loop thread.
void PipeWireBackend::Impl::updateLinks() {
    auto portsOf = [&](uint32_t node, bool output, std::optional<bool> monitor) {
        std::vector<std::pair<uint32_t, uint32_t>> found;  // (port.id, global id)
        for (const auto& [id, port] : ports) {
            if (port.node == node && port.output == output && (!monitor || port.monitor == *monitor)) {
                found.emplace_back(port.portID, id);
            }
        }
        std::sort(found.begin(), found.end());
        std::vector<uint32_t> ids;
        for (const auto& entry : found) ids.push_back(entry.second);
        return ids;
    };
    for (PwConnection* connection : connections) {
        PwNode* device = deviceNode(connection->device());
        const uint32_t filter = connection->filterNode();
        std::set<std::pair<uint32_t, uint32_t>> wanted;
        if (device != nullptr && filter != SPA_ID_INVALID && core != nullptr) {
            const bool appIO = device->mediaClass() == kAppIOClass;
            if (connection->inputs() > 0) {
                PwNode* source = device;
                if (appIO) {
                    PwNode* speaker = nodeWithName(kSpeakerUID);
                    if (speaker) source = speaker;
                }
                const bool sink = source->mediaClass() == "Audio/Sink" || source->mediaClass() == kAppIOClass;
                auto from = portsOf(source->id, true, sink ? std::optional<bool>(true) : std::nullopt);
                auto to = portsOf(filter, false, std::nullopt);
                for (size_t i = 0; i < std::min(from.size(), to.size()); ++i) wanted.emplace(from[i], to[i]);
            }
            if (connection->outputs() > 0) {
                PwNode* sink = device;
                if (appIO) {
                    PwNode* mic = nodeWithName(kMicUID);
                    if (mic) sink = mic;
                }
                auto from = portsOf(filter, true, std::nullopt);
                auto to = portsOf(sink->id, false, std::nullopt);
                for (size_t i = 0; i < std::min(from.size(), to.size()); ++i) wanted.emplace(from[i], to[i]);
            }
        }
        auto& existing = connection->links();
        for (auto it = existing.begin(); it != existing.end();) {
            if (wanted.count(it->first) == 0) {
                pw_proxy_destroy(it->second);
                it = existing.erase(it);
            } else {
                ++it;
            }
        }
        for (const auto& pair : wanted) {
            if (existing.count(pair)) continue;
            const std::string out = std::to_string(pair.first);
            const std::string in = std::to_string(pair.second);
            const std::string outNode = std::to_string(ports[pair.first].node);
            const std::string inNode = std::to_string(ports[pair.second].node);
            pw_properties* props =
                pw_properties_new(PW_KEY_LINK_OUTPUT_NODE, outNode.c_str(), PW_KEY_LINK_OUTPUT_PORT, out.c_str(),
                                  PW_KEY_LINK_INPUT_NODE, inNode.c_str(), PW_KEY_LINK_INPUT_PORT, in.c_str(),
                                  PW_KEY_OBJECT_LINGER, "false", nullptr);
            auto* proxy = static_cast<pw_proxy*>(pw_core_create_object(core, "link-factory", PW_TYPE_INTERFACE_Link,
                                                                       PW_VERSION_LINK, &props->dict, 0));
            pw_properties_free(props);
            if (proxy != nullptr) existing.emplace(pair, proxy);
        }
    }
}

Status PipeWireBackend::Impl::setDefault(bool input, ObjectID device) {
    auto current = snapshot();
    const DeviceRecord* record = current->device(device);
    if (record == nullptr) {
        return kBadDeviceError;
    }
    if (record->hidden || (input ? record->inputChannels : record->outputChannels) == 0) {
        return kIllegalOperationError;
    }
    const std::string json = nlohmann::json{{"name", record->uid}}.dump();
    pw_thread_loop_lock(loop);
    if (defaults.proxy == nullptr) {
        pw_thread_loop_unlock(loop);
        return kNotRunningError;
    }
    auto* metadata = reinterpret_cast<pw_metadata*>(defaults.proxy);
    pw_metadata_set_property(metadata, PW_ID_CORE,
                             input ? "default.configured.audio.source" : "default.configured.audio.sink",
                             "Spa:String:JSON", json.c_str());
    pw_thread_loop_unlock(loop);
    // The session manager makes the choice effective later: the default's listeners hear of it.
    return kNoError;
}

// Hiding destroys the two public nodes; showing re-creates them from the driver's definition, so
// that applications re-open them. Streams of other clients that were on them are moved back if
// the session manager moved them away meanwhile (only those seen by this process when hiding).
// Neither waits: the registry's events carry each change on. The plug-in's visibility reads
// "hidden" from the moment a change is asked for and "visible" once a show is complete (nodes
// back and streams home, or given up); a hide is complete once both nodes are gone.
Status PipeWireBackend::Impl::setVisible(bool visible) {
    pw_thread_loop_lock(loop);
    if (core == nullptr) {
        pw_thread_loop_unlock(loop);
        return kNotRunningError;
    }
    const std::optional<bool> pending = visibilityRequest;
    visibilityRequest = visible;
    reportedVisible = false;  // "visible" means shown and settled: not while anything changes
    movesAsked.clear();
    moveBackExpired = false;
    armMoveBackTimer(false);
    createWhenGone = false;
    removeArrivals = false;
    if (!visible) {
        blinkedStreams.clear();
        removePublicNodes();
        removeArrivals = pending == true;
    } else if (pending == false && (nodeWithName(kMicUID) || nodeWithName(kSpeakerUID))) {
        createWhenGone = true;
    } else {
        createPublicNodes();
    }
    rebuild();  // a change with nothing to do is complete at once
    pw_thread_loop_unlock(loop);
    return kNoError;
}

// Loop thread, or lock held.
void PipeWireBackend::Impl::removePublicNodes() {
    std::vector<std::pair<PwNode*, const char*>> targets;
    for (auto& [id, node] : nodes) {
        for (const char* uid : {kMicUID, kSpeakerUID}) {
            if (node->name() == uid && removing.insert(id).second) targets.emplace_back(node.get(), uid);
        }
    }
    for (const auto& [target, uid] : targets) {
        for (const auto& [linkID, link] : links) {
            const uint32_t other = link.outputNode == target->id  ? link.inputNode
                                   : link.inputNode == target->id ? link.outputNode
                                                                  : 0;
            auto stream = nodes.find(other);
            if (stream != nodes.end() && isStreamClass(stream->second->mediaClass()) &&
                isOtherClient(*stream->second)) {
                blinkedStreams.emplace_back(stream->second->serial, uid);
            }
        }
        pw_registry_destroy(registry, target->id);
    }
}

void PipeWireBackend::Impl::createPublicNodes() {
    for (const char* uid : {kMicUID, kSpeakerUID}) {
        if (nodeWithName(uid)) continue;
        pw_properties* props = publicNodeProperties(uid);
        auto* proxy = static_cast<pw_proxy*>(
            pw_core_create_object(core, "adapter", PW_TYPE_INTERFACE_Node, PW_VERSION_NODE, &props->dict, 0));
        pw_properties_free(props);
        if (proxy) createdNodes.push_back(proxy);
    }
}

// Asks the session manager once per stream to move it back; true when every blinked stream that
// still exists is linked to its node again. Loop thread.
bool PipeWireBackend::Impl::moveBlinkedStreams() {
    bool allHome = true;
    for (const auto& [serial, uid] : blinkedStreams) {
        PwNode* target = nodeWithName(uid);
        PwNode* stream = nullptr;
        for (auto& [id, node] : nodes) {
            if (node->serial == serial) stream = node.get();
        }
        if (!target || !stream) continue;  // the stream has ended: nothing to bring back
        bool home = false;
        for (const auto& [linkID, link] : links) {
            home |= (link.outputNode == target->id && link.inputNode == stream->id) ||
                    (link.inputNode == target->id && link.outputNode == stream->id);
        }
        if (home) continue;
        allHome = false;
        if (defaults.proxy && movesAsked.insert(serial).second) {
            // What a user's "move stream" does: WirePlumber follows the stream's target.
            auto* metadata = reinterpret_cast<pw_metadata*>(defaults.proxy);
            pw_metadata_set_property(metadata, stream->id, "target.object", nullptr, uid.c_str());
        }
    }
    return allHome;
}

// Carries a requested visibility change one step on; returns what the plug-in reports. Loop thread.
bool PipeWireBackend::Impl::advanceVisibility(bool micPresent, bool speakerPresent) {
    const bool present = micPresent && speakerPresent;
    if (createWhenGone && !micPresent && !speakerPresent) {
        createWhenGone = false;
        createPublicNodes();
    }
    if (removeArrivals && (micPresent || speakerPresent)) {
        removePublicNodes();
    }
    if (!visibilityRequest) {
        reportedVisible = present;
    } else if (!*visibilityRequest) {
        if (!micPresent && !speakerPresent) {
            reportedVisible = false;
            visibilityRequest.reset();
        }
    } else if (present && !createWhenGone) {
        if (moveBlinkedStreams() || moveBackExpired) {
            reportedVisible = true;
            visibilityRequest.reset();
            blinkedStreams.clear();
            movesAsked.clear();
            armMoveBackTimer(false);
        } else if (!moveBackArmed) {
            armMoveBackTimer(true);
        }
    }
    return reportedVisible;
}

void PipeWireBackend::Impl::armMoveBackTimer(bool on) {
    timespec value{};
    if (on) {
        value.tv_sec = std::chrono::duration_cast<std::chrono::seconds>(kMoveBackLimit).count();
        value.tv_nsec = std::chrono::duration_cast<std::chrono::nanoseconds>(kMoveBackLimit % std::chrono::seconds(1))
                            .count();
    }
    moveBackArmed = on;
    pw_loop_update_timer(pw_thread_loop_get_loop(loop), moveBackTimer, &value, nullptr, false);
}

// --- the Backend interface -------------------------------------------------------------------------

PipeWireBackend::PipeWireBackend(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

PipeWireBackend::~PipeWireBackend() = default;

std::shared_ptr<PipeWireBackend> PipeWireBackend::open(std::string& error, bool waitForServer) {
    pw_init(nullptr, nullptr);
    auto impl = std::make_unique<Impl>();
    impl->loop = pw_thread_loop_new("wexlo-pipewire", nullptr);
    if (impl->loop == nullptr) {
        error = "cannot start the PipeWire client loop";
        return nullptr;
    }
    // client-rt.conf: the audio thread gets realtime scheduling, as PipeWire's own audio tools do.
    impl->context = pw_context_new(pw_thread_loop_get_loop(impl->loop),
                                   pw_properties_new(PW_KEY_CONFIG_NAME, "client-rt.conf", nullptr), 0);
    if (impl->context == nullptr) {
        error = "cannot create a PipeWire context";
        return nullptr;
    }
    Impl* raw = impl.get();
    impl->reconnectTimer = pw_loop_add_timer(
        pw_thread_loop_get_loop(impl->loop),
        [](void* data, uint64_t expirations) {
            (void)expirations;
            auto& self = *static_cast<Impl*>(data);
            if (self.serverLost) {
                self.serverLost = false;
                self.dropCore();
                self.rebuild();  // every device disappears
            }
            if (self.core == nullptr && !self.connectCore(nullptr)) {
                self.scheduleReconnect(kReconnectInterval);
            }
        },
        raw);
    impl->moveBackTimer = pw_loop_add_timer(
        pw_thread_loop_get_loop(impl->loop),
        [](void* data, uint64_t expirations) {
            (void)expirations;
            auto& self = *static_cast<Impl*>(data);
            self.moveBackArmed = false;
            self.moveBackExpired = true;
            self.rebuild();
        },
        raw);
    if (pw_thread_loop_start(impl->loop) < 0) {
        error = "cannot start the PipeWire client loop";
        return nullptr;
    }
    pw_thread_loop_lock(impl->loop);
    const bool connected = impl->connectCore(&error);
    pw_thread_loop_unlock(impl->loop);
    if (!connected) {
        if (!waitForServer) {
            return nullptr;
        }
        pw_thread_loop_lock(impl->loop);
        impl->scheduleReconnect(kReconnectInterval);
        pw_thread_loop_unlock(impl->loop);
        return std::shared_ptr<PipeWireBackend>(new PipeWireBackend(std::move(impl)));
    }
    if (!impl->waitForTable([raw](const DeviceTable&) { return raw->connectedAtomic.load(); },
                            std::chrono::milliseconds(5000))) {
        error = "the PipeWire server did not answer";
        if (!waitForServer) {
            return nullptr;
        }
    }
    return std::shared_ptr<PipeWireBackend>(new PipeWireBackend(std::move(impl)));
}

std::shared_ptr<PipeWireBackend> PipeWireBackend::connect(std::string& error) {
    return open(error, false);
}

std::shared_ptr<PipeWireBackend> PipeWireBackend::connectWhenAvailable(std::string& error) {
    return open(error, true);
}

bool PipeWireBackend::connected() const {
    return impl_->connectedAtomic.load();
}

bool PipeWireBackend::hasProperty(ObjectID object, const PropertyAddress& address) {
    std::string bytes;
    uint32_t elementSize = 0;
    const std::string_view empty;
    const Status status = readProperty(*impl_->snapshot(), object, address, &empty, bytes, elementSize);
    return status != kUnknownObjectError && status != kUnknownPropertyError;
}

Status PipeWireBackend::isPropertySettable(ObjectID object, const PropertyAddress& address, bool& settable) {
    auto table = impl_->snapshot();
    std::string bytes;
    uint32_t elementSize = 0;
    const std::string_view empty;
    const Status status = readProperty(*table, object, address, &empty, bytes, elementSize);
    if (status == kUnknownObjectError || status == kUnknownPropertyError) {
        return status;
    }
    settable = isSettableProperty(*table, object, address);
    return kNoError;
}

Status PipeWireBackend::getPropertyDataSize(ObjectID object, const PropertyAddress& address, uint32_t qualifierSize,
                                            const void* qualifier, uint32_t& dataSize) {
    std::string bytes;
    uint32_t elementSize = 0;
    const std::string_view q(static_cast<const char*>(qualifier), qualifier ? qualifierSize : 0);
    const Status status = readProperty(*impl_->snapshot(), object, address, qualifier ? &q : nullptr, bytes,
                                       elementSize);
    if (status == kNoError) {
        dataSize = static_cast<uint32_t>(bytes.size());
    }
    return status;
}

Status PipeWireBackend::getPropertyData(ObjectID object, const PropertyAddress& address, uint32_t qualifierSize,
                                        const void* qualifier, uint32_t& ioDataSize, void* data) {
    std::string bytes;
    uint32_t elementSize = 0;
    const std::string_view q(static_cast<const char*>(qualifier), qualifier ? qualifierSize : 0);
    const Status status = readProperty(*impl_->snapshot(), object, address, qualifier ? &q : nullptr, bytes,
                                       elementSize);
    if (status != kNoError) {
        return status;
    }
    return copyPropertyBytes(bytes, elementSize, ioDataSize, data);
}

Status PipeWireBackend::setPropertyData(ObjectID object, const PropertyAddress& address, uint32_t qualifierSize,
                                        const void* qualifier, uint32_t dataSize, const void* data) {
    (void)qualifierSize;
    (void)qualifier;
    if (data == nullptr && dataSize != 0) {
        return kParameterError;
    }
    auto table = impl_->snapshot();
    std::string bytes;
    uint32_t elementSize = 0;
    const std::string_view empty;
    if (Status status = readProperty(*table, object, address, &empty, bytes, elementSize);
        status == kUnknownObjectError || status == kUnknownPropertyError) {
        return status;
    }
    const std::string_view written(static_cast<const char*>(data), data ? dataSize : 0);
    const PropertySelector s = address.selector;
    if (object == kSystemObject && (s == kPropertyDefaultInputDevice || s == kPropertyDefaultOutputDevice)) {
        if (written.size() != sizeof(ObjectID)) {
            return kBadPropertySizeError;
        }
        ObjectID device;
        std::memcpy(&device, written.data(), sizeof device);
        return impl_->setDefault(s == kPropertyDefaultInputDevice, device);
    }
    if (table->plugIn(object) && s == kPropertyWexloVisibility) {
        if (written != kVisibilityVisible && written != kVisibilityHidden) {
            return kIllegalOperationError;
        }
        return impl_->setVisible(written == kVisibilityVisible);
    }
    if (const DeviceRecord* device = table->device(object)) {
        if (s == kPropertyBufferFrameSize) {
            if (written.size() != sizeof(uint32_t)) {
                return kBadPropertySizeError;
            }
            uint32_t frames;
            std::memcpy(&frames, written.data(), sizeof frames);
            // Granted like a device would: the nearest size the graph accepts.
            frames = std::clamp(frames, device->minimumBufferFrames, device->maximumBufferFrames);
            {
                std::lock_guard lock(impl_->tableMutex);
                impl_->requestedFrames[device->uid] = frames;
            }
            pw_thread_loop_lock(impl_->loop);
            impl_->rebuild();
            pw_thread_loop_unlock(impl_->loop);
            return kNoError;
        }
        if (s == kPropertyNominalSampleRate) {
            if (written.size() != sizeof(double)) {
                return kBadPropertySizeError;
            }
            double rate;
            std::memcpy(&rate, written.data(), sizeof rate);
            // The graph's rate is the server's setting, not one device's.
            return rate == device->sampleRate ? kNoError : kUnsupportedOperationError;
        }
    }
    return kIllegalOperationError;
}

Status PipeWireBackend::addPropertyListener(ObjectID object, const PropertyAddress& address,
                                            std::shared_ptr<DispatchQueue> queue, PropertyListener listener) {
    if (!impl_->snapshot()->hasObject(object)) {
        return kUnknownObjectError;
    }
    return impl_->listeners.add(object, address, std::move(queue), std::move(listener));
}

Status PipeWireBackend::removePropertyListener(ObjectID object, const PropertyAddress& address,
                                               const std::shared_ptr<DispatchQueue>& queue,
                                               const PropertyListener& listener) {
    return impl_->listeners.remove(object, address, queue, listener);
}

Status PipeWireBackend::deviceIOInfo(ObjectID device, DeviceIOInfo& info) {
    auto table = impl_->snapshot();
    const DeviceRecord* record = table->device(device);
    if (record == nullptr) {
        return kBadDeviceError;
    }
    info.sampleRate = record->sampleRate;
    info.inputChannels = record->inputChannels;
    info.outputChannels = record->outputChannels;
    info.maximumBufferFrames = kQuantumLimit;
    return kNoError;
}

Status PipeWireBackend::connectIO(ObjectID device, IOClient& client, std::unique_ptr<IOConnection>& connection) {
    return connectIOFor(device, client, true, true, connection);
}

Status PipeWireBackend::connectIOFor(ObjectID device, IOClient& client, bool input, bool output,
                                     std::unique_ptr<IOConnection>& connection) {
    auto table = impl_->snapshot();
    const DeviceRecord* record = table->device(device);
    if (record == nullptr) {
        return kBadDeviceError;
    }
    const uint32_t inputs = input ? record->inputChannels : 0;
    const uint32_t outputs = output ? record->outputChannels : 0;
    if (inputs == 0 && outputs == 0) {
        return kBadDeviceError;
    }
    auto made = std::make_unique<PwConnection>(*impl_, client, device, record->uid, inputs, outputs);
    pw_thread_loop_lock(impl_->loop);
    if (impl_->core == nullptr) {
        pw_thread_loop_unlock(impl_->loop);
        return kNotRunningError;
    }
    impl_->connections.insert(made.get());
    const Status status = made->start(record->sampleRate, record->bufferFrames);
    pw_thread_loop_unlock(impl_->loop);
    if (status != kNoError) {
        return status;
    }
    connection = std::move(made);
    return kNoError;
}

PipeWireDriverBundle pipeWireDriverBundle(const std::string& resourceDirectory) {
    PipeWireDriverBundle bundle;
    bundle.bundleName = "jp.orvane7.wexlo.driver.conf";
    bundle.bundledPath = resourceDirectory + "/" + bundle.bundleName;
    bundle.installPath = "/etc/pipewire/pipewire.conf.d/" + bundle.bundleName;
    bundle.stagingPath = bundle.installPath + ".wexlo-new";
    bundle.restartUnits = {"pipewire", "wireplumber", "pipewire-pulse"};
    return bundle;
}

}  // namespace wexlo::hal
