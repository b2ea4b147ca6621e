/*
 * Keeps a model of the server's graph and turns it into a DeviceTable. attach routes the
 * registry's events to the owner; addGlobal and removeGlobal keep nodes, ports, links and clients
 * by global id, and catalogue joins them into devices, the driver plug-in and process objects.
 * Object ids come from one counter, nextID_, which clear leaves alone, so ids given out before a
 * reconnect are not handed out again. processIDs_ and plugInSerial_ carry ids from one catalogue
 * call to the next.
 */
#include "AudioHAL/PipeWire/PipeWireRegistry.h"

#include <algorithm>
#include <set>
#include <vector>

#include "AudioHAL/PipeWire/PipeWireBackendImpl.h"

namespace wexlo::hal {

namespace {

constexpr const char* kDriverBundleID = "jp.orvane7.wexlo.driver";

// Only nodes of these classes get an object id in addGlobal and so appear as devices.
bool isDeviceClass(const std::string& mediaClass) {
    return mediaClass == "Audio/Sink" || mediaClass == "Audio/Source" || mediaClass == "Audio/Source/Virtual" ||
           mediaClass == "Audio/Duplex" || mediaClass == kPipeWireAppIOClass;
}

const pw_node_events kNodeEvents = [] {
    pw_node_events e{};
    e.version = PW_VERSION_NODE_EVENTS;
    e.info = [](void* data, const pw_node_info* info) {
        auto* node = static_cast<PwNode*>(data);
        // Info events also come for other changes, so the table is rebuilt only when the state
        // differs.
        if (info->state != node->state) {
            node->state = info->state;
            node->impl->rebuild();
        }
    };
    return e;
}();

const pw_registry_events kRegistryEvents = [] {
    pw_registry_events e{};
    e.version = PW_VERSION_REGISTRY_EVENTS;
    e.global = [](void* data, uint32_t id, uint32_t permissions, const char* type, uint32_t version,
                  const spa_dict* dict) {
        (void)permissions;
        (void)version;
        // A missing type becomes an empty string, which matches no kind in addGlobal.
        static_cast<PipeWireBackend::Impl*>(data)->globalAdded(id, type ? type : "", pipeWirePropsOf(dict));
    };
    e.global_remove = [](void* data, uint32_t id) { static_cast<PipeWireBackend::Impl*>(data)->globalRemoved(id); };
    return e;
}();

// The listener holds the node's address, so this has to run before the node is freed. Nodes that
// were never bound have a null proxy and are left alone.
void unbindNode(PwNode& node) {
    if (node.proxy != nullptr) {
        spa_hook_remove(&node.listener);
        pw_proxy_destroy(node.proxy);
        node.proxy = nullptr;
    }
}

}  // namespace

PipeWireProps pipeWirePropsOf(const spa_dict* dict) {
    PipeWireProps props;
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

std::string pipeWireValue(const PipeWireProps& props, const std::string& key, const std::string& fallback) {
    auto it = props.find(key);
    return it == props.end() ? fallback : it->second;
}

// Text after the digits is ignored, so "48000/1" gives 48000. Text without a leading number, or a
// number too large for long long, throws and gives the fallback.
long long pipeWireNumber(const PipeWireProps& props, const std::string& key, long long fallback) {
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

bool isPipeWireStreamClass(const std::string& mediaClass) { return mediaClass.rfind("Stream/", 0) == 0; }

// A forced rate above zero wins: force-rate 44100 with clock.rate 48000 gives 44100. Zero or no
// entry means that nothing is forced.
double pipeWireGraphRate(const PipeWireProps& settings) {
    const long long forced = pipeWireNumber(settings, "clock.force-rate", 0);
    return static_cast<double>(forced > 0 ? forced : pipeWireNumber(settings, "clock.rate", 48000));
}

void PipeWireRegistry::attach(pw_core* core, PipeWireBackend::Impl& impl) {
    proxy_ = pw_core_get_registry(core, PW_VERSION_REGISTRY, 0);
    pw_registry_add_listener(proxy_, &listener_, &kRegistryEvents, &impl);
}

void PipeWireRegistry::detach() {
    spa_hook_remove(&listener_);
    pw_proxy_destroy(reinterpret_cast<pw_proxy*>(proxy_));
    proxy_ = nullptr;
}

// Returns true if the global is of a kind the model keeps, false if it was ignored.
bool PipeWireRegistry::addGlobal(PipeWireBackend::Impl& impl, uint32_t id, const std::string& kind,
                                 PipeWireProps props) {
    if (kind == PW_TYPE_INTERFACE_Node) {
        auto node = std::make_unique<PwNode>();
        node->impl = &impl;
        node->id = id;
        // Read before props is moved into the node. Without a serial, the global id stands in.
        node->serial = static_cast<uint64_t>(pipeWireNumber(props, PW_KEY_OBJECT_SERIAL, id));
        node->props = std::move(props);
        const std::string mediaClass = node->mediaClass();
        if (isDeviceClass(mediaClass)) {
            // Drawn afresh for each announcement, so a device that goes and comes back has a new
            // object id.
            node->object = nextID_++;
        } else if (isPipeWireStreamClass(mediaClass)) {
            // Only streams are bound, because catalogue needs the running state of streams alone.
            node->proxy =
                static_cast<pw_proxy*>(pw_registry_bind(proxy_, id, PW_TYPE_INTERFACE_Node, PW_VERSION_NODE, 0));
            if (node->proxy != nullptr) {
                // The listener keeps the node's heap address, which stays the same when the
                // unique_ptr moves into the map below.
                pw_proxy_add_object_listener(node->proxy, &node->listener, &kNodeEvents, node.get());
            }
        }
        nodes[id] = std::move(node);
    } else if (kind == PW_TYPE_INTERFACE_Port) {
        PwPort port;
        port.node = static_cast<uint32_t>(pipeWireNumber(props, PW_KEY_NODE_ID, 0));
        port.output = pipeWireValue(props, PW_KEY_PORT_DIRECTION) == "out";
        port.monitor = pipeWireValue(props, PW_KEY_PORT_MONITOR) == "true";
        port.portID = static_cast<uint32_t>(pipeWireNumber(props, PW_KEY_PORT_ID, 0));
        ports[id] = port;
    } else if (kind == PW_TYPE_INTERFACE_Link) {
        links[id] = PwLink{static_cast<uint32_t>(pipeWireNumber(props, PW_KEY_LINK_OUTPUT_NODE, 0)),
                           static_cast<uint32_t>(pipeWireNumber(props, PW_KEY_LINK_INPUT_NODE, 0))};
    } else if (kind == PW_TYPE_INTERFACE_Client) {
        // The socket's credentials first: a client cannot claim another process's id with them.
        long long pid = pipeWireNumber(props, PW_KEY_SEC_PID, 0);
        // Falls back to the id the client itself reports when the server supplies none.
        if (pid <= 0) pid = pipeWireNumber(props, PW_KEY_APP_PROCESS_ID, 0);
        std::string appID = pipeWireValue(props, PW_KEY_APP_ID);
        if (appID.empty()) appID = pipeWireValue(props, "pipewire.access.portal.app_id");
        clients[id] = PwClient{static_cast<int32_t>(pid), appID};
    } else {
        return false;
    }
    return true;
}

// One id names one global of whatever kind, so the search stops at the first map that holds it.
// Returns false for ids that addGlobal ignored.
bool PipeWireRegistry::removeGlobal(uint32_t id) {
    if (auto it = nodes.find(id); it != nodes.end()) {
        unbindNode(*it->second);
        nodes.erase(it);
        return true;
    }
    return ports.erase(id) != 0 || links.erase(id) != 0 || clients.erase(id) != 0;
}

// Proxies are destroyed first, while the nodes their listeners point to still exist.
void PipeWireRegistry::clear() {
    for (auto& [id, node] : nodes) {
        unbindNode(*node);
    }
    nodes.clear();
    ports.clear();
    links.clear();
    clients.clear();
}

PwNode* PipeWireRegistry::nodeWithName(const std::string& name) {
    for (auto& [id, node] : nodes) {
        if (node->name() == name) return node.get();
    }
    return nullptr;
}

// Serials are not reused while a server runs, whereas global ids are, so a serial still means the
// same node later.
PwNode* PipeWireRegistry::nodeWithSerial(uint64_t serial) {
    PwNode* found = nullptr;
    for (auto& [id, node] : nodes) {
        if (node->serial == serial) found = node.get();
    }
    return found;
}

PwNode* PipeWireRegistry::deviceNode(ObjectID object) {
    for (auto& [id, node] : nodes) {
        // Nodes that are not devices carry kUnknownObject, so without the second test asking for
        // that id would return one of them.
        if (node->object == object && object != kUnknownObject) return node.get();
    }
    return nullptr;
}

// A node without a client id looks up -1 as an unsigned number, 4294967295, which no client has. A
// pid of 0 means the process is unknown, and such a client does not count.
bool PipeWireRegistry::isOtherClient(const PwNode& node) const {
    auto it = clients.find(static_cast<uint32_t>(pipeWireNumber(node.props, PW_KEY_CLIENT_ID, -1)));
    return it != clients.end() && it->second.pid != ownPid_ && it->second.pid != 0;
}

// True for a link in either direction.
bool PipeWireRegistry::linked(uint32_t a, uint32_t b) const {
    bool found = false;
    for (const auto& [linkID, link] : links) {
        found |= (link.outputNode == a && link.inputNode == b) || (link.inputNode == a && link.outputNode == b);
    }
    return found;
}

// Builds a new table from the current graph in three passes: what other processes' streams are
// linked to, then the devices and the plug-in, then the processes. Apart from the table it changes
// only the id bookkeeping, so an unchanged graph keeps its object ids.
std::shared_ptr<DeviceTable> PipeWireRegistry::catalogue(const CatalogueInputs& inputs) {
    auto next = std::make_shared<DeviceTable>();
    const PipeWireProps& settings = inputs.settings;
    const double rate = pipeWireGraphRate(settings);
    const long long forcedQuantum = pipeWireNumber(settings, "clock.force-quantum", 0);
    const uint32_t quantum = static_cast<uint32_t>(pipeWireNumber(settings, "clock.quantum", 1024));
    const uint32_t minQuantum = static_cast<uint32_t>(pipeWireNumber(settings, "clock.min-quantum", 32));
    const uint32_t maxQuantum = static_cast<uint32_t>(pipeWireNumber(settings, "clock.max-quantum", 2048));
    // Which device nodes other clients' streams are linked with, and how.
    std::map<uint32_t, bool> deviceRunning;
    struct ProcessUse {
        std::set<ObjectID> inputs, outputs;
        bool runningInput = false, runningOutput = false;
    };
    std::map<int32_t, ProcessUse> uses;
    for (const auto& [id, node] : nodes) {
        if (!isPipeWireStreamClass(node->mediaClass()) || !isOtherClient(*node)) {
            continue;
        }
        // Cannot throw, since isOtherClient has just found this client in the map.
        const int32_t pid = clients.at(static_cast<uint32_t>(pipeWireNumber(node->props, PW_KEY_CLIENT_ID, 0))).pid;
        const bool input = node->mediaClass().find("Input") != std::string::npos;
        const bool running = node->state == PW_NODE_STATE_RUNNING;
        auto& use = uses[pid];
        for (const auto& [linkID, link] : links) {
            // The device end of the link, or 0 if the link does not belong to this stream in its
            // direction. For capture stream 40, a link from 55 to 40 gives 55. The id 0 is the
            // core's, so it can stand for none.
            const uint32_t other =
                input ? (link.inputNode == id ? link.outputNode : 0) : (link.outputNode == id ? link.inputNode : 0);
            auto device = nodes.find(other);
            if (other == 0 || device == nodes.end() || device->second->object == kUnknownObject) {
                continue;
            }
            (input ? use.inputs : use.outputs).insert(device->second->object);
            // A paused stream still lists the device under its process, but marks neither as
            // running.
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
    // Object ids are handed out in order of arrival, so devices are listed as they were announced.
    // The ids are unique, so the pointers never decide the order.
    std::sort(devices.begin(), devices.end());
    for (const auto& [object, node] : devices) {
        DeviceRecord record;
        record.id = object;
        record.uid = node->name();
        record.name = pipeWireValue(node->props, PW_KEY_NODE_DESCRIPTION,
                                    pipeWireValue(node->props, PW_KEY_NODE_NICK, record.uid));
        const std::string mediaClass = node->mediaClass();
        // A source's capture ports are its outputs (null sources mark them as monitors); a sink's
        // monitor outputs are not channels of the device.
        uint32_t inPorts = 0, outPorts = 0, monitorPorts = 0;
        for (const auto& [portID, port] : ports) {
            if (port.node != node->id) continue;
            if (!port.output)
                ++inPorts;
            else if (port.monitor)
                ++monitorPorts;
            else
                ++outPorts;
        }
        if (mediaClass == kPipeWireAppIOClass) {
            // App IO's input is read through monitor ports, so both directions take their count
            // from its input ports: two of them give two channels each way.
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
        // A forced quantum overrides each device's request and is used as it stands, without
        // rounding or limits.
        if (forcedQuantum > 0) {
            record.bufferFrames = static_cast<uint32_t>(forcedQuantum);
        } else if (auto it = inputs.requestedFrames.find(record.uid); it != inputs.requestedFrames.end()) {
            // What the graph will run for that request: the server rounds a quantum down to a
            // power of two unless told otherwise.
            uint32_t frames = it->second;
            if (pipeWireValue(settings, "clock.power-of-two-quantum", "true") != "false") {
                while ((frames & (frames - 1)) != 0) frames &= frames - 1;
            }
            // Limited after rounding: a request for 20 frames becomes 16, then 32 if that is the
            // minimum. A request for 0 also ends at the minimum.
            record.bufferFrames = std::clamp(frames, minQuantum, maxQuantum);
        } else {
            record.bufferFrames = quantum;
        }
        // Counts other processes' running streams only; our own IO does not set it.
        record.runningSomewhere = deviceRunning.count(node->id) != 0;
        micPresent |= record.uid == kPipeWireMicUID;
        speakerPresent |= record.uid == kPipeWireSpeakerUID;
        next->devices.push_back(std::move(record));
    }
    if (appIO != kUnknownObject) {
        // A reloaded driver has a new serial and so gets a new plug-in id, even if its node
        // received the old global id. With the same serial the id is kept.
        if (plugInSerial_ != appIOSerial) {
            plugInSerial_ = appIOSerial;
            plugInID_ = nextID_++;
        }
        next->plugIns.push_back(
            {plugInID_, kDriverBundleID, "Wexlo Driver", inputs.plugInVisible(micPresent, speakerPresent)});
    }
    // One process object per process, other than ours.
    std::map<int32_t, ProcessRecord> processes;
    for (const auto& [id, client] : clients) {
        if (client.pid <= 0 || client.pid == ownPid_) continue;
        ProcessRecord& record = processes[client.pid];
        record.pid = client.pid;
        // A process may hold several clients; the first one with an app id names it.
        if (record.bundleID.empty()) record.bundleID = client.appID;
    }
    // Ids of processes that have gone are dropped before new ones are given out, so a pid the
    // system uses again later does not inherit the old object id.
    for (auto it = processIDs_.begin(); it != processIDs_.end();) {
        it = processes.count(it->first) ? std::next(it) : processIDs_.erase(it);
    }
    for (auto& [pid, record] : processes) {
        // emplace leaves an existing entry alone, so only a process seen for the first time draws
        // a new id.
        auto [slot, added] = processIDs_.emplace(pid, kUnknownObject);
        if (added) slot->second = nextID_++;
        record.id = slot->second;
        // For a process without linked streams this adds an empty entry, which gives empty device
        // lists and nothing running.
        const auto& use = uses[pid];
        record.inputDevices.assign(use.inputs.begin(), use.inputs.end());
        record.outputDevices.assign(use.outputs.begin(), use.outputs.end());
        record.runningInput = use.runningInput;
        record.runningOutput = use.runningOutput;
        next->processes.push_back(std::move(record));
    }
    // The map above is ordered by pid. Sorting by id keeps known processes in their old order and
    // puts newcomers at the end.
    std::sort(next->processes.begin(), next->processes.end(),
              [](const ProcessRecord& a, const ProcessRecord& b) { return a.id < b.id; });
    return next;
}

}  // namespace wexlo::hal
