/*
 * Runs one client's IO as a pw_filter whose ports are linked by hand to a device's ports. start
 * creates the filter and its ports but no links, because links need the global ids that the
 * registry learns only afterwards. relink compares the links the current graph calls for with
 * those in links_ and makes or destroys the difference, so it has to run again when the graph
 * changes. process hands each graph cycle to the client on the realtime thread. The destructor
 * uses active_ and inCycle_ to wait out a cycle that is still running.
 */
#include "AudioHAL/PipeWire/PipeWireFilterConnection.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <set>
#include <thread>

#include "AudioHAL/PipeWire/PipeWireBackendImpl.h"

namespace wexlo::hal {

// All buffers are sized here so that process never allocates. Missing inputs can share one silent
// channel because the client only reads them; missing outputs are written to, so each has its own
// stretch of kQuantumLimit samples.
PipeWireFilterConnection::PipeWireFilterConnection(PipeWireBackend::Impl& impl, IOClient& client, ObjectID device,
                                                   std::string uid, uint32_t inputs, uint32_t outputs)
    : impl_(impl), client_(client), device_(device), uid_(std::move(uid)), inputs_(inputs), outputs_(outputs) {
    inputPointers_.assign(inputs_, nullptr);
    outputPointers_.assign(outputs_, nullptr);
    silence_.assign(kQuantumLimit, 0.0f);
    scratch_.assign(static_cast<size_t>(kQuantumLimit) * std::max<uint32_t>(outputs_, 1), 0.0f);
}

Status PipeWireFilterConnection::start(pw_core* core, double rate, uint32_t frames) {
    // A UID of "x" used in both directions gives "wexlo.x.in.out".
    const std::string name = "wexlo." + uid_ + (inputs_ ? ".in" : "") + (outputs_ ? ".out" : "");
    // The wanted quantum as a fraction of a second, such as "512/48000"; the rate is cut to a
    // whole number.
    const std::string latency = std::to_string(frames) + "/" + std::to_string(static_cast<long>(rate));
    pw_properties* props = pw_properties_new(
        PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY,
        inputs_ && outputs_ ? "Duplex"
        : inputs_           ? "Capture"
                            : "Playback",
        PW_KEY_MEDIA_ROLE, "DSP", PW_KEY_NODE_NAME, name.c_str(), PW_KEY_NODE_DESCRIPTION, name.c_str(),
        PW_KEY_NODE_AUTOCONNECT, "false", PW_KEY_NODE_DONT_RECONNECT, "true", PW_KEY_NODE_LATENCY, latency.c_str(),
        // One group: every device our units touch follows one driver, so a route's two ends
        // never drift apart on clocks of their own (the server resamples followers instead).
        PW_KEY_NODE_GROUP, "wexlo.io", nullptr);
    // The filter takes ownership of props, which is why nothing frees them here, even on failure.
    filter_ = pw_filter_new(core, name.c_str(), props);
    if (filter_ == nullptr) {
        return kUnspecifiedError;
    }
    // Static because the listener keeps a pointer to this table instead of a copy, so it has to
    // outlive every filter.
    static const pw_filter_events events = [] {
        pw_filter_events e{};
        e.version = PW_VERSION_FILTER_EVENTS;
        e.process = [](void* data, spa_io_position* position) {
            static_cast<PipeWireFilterConnection*>(data)->process(position);
        };
        return e;
    }();
    pw_filter_add_listener(filter_, &listener_, &events, this);
    // Ports are added in channel order and named from 1 ("in_1", "in_2"). process relies on that
    // order when it uses a channel number as the index into inputPorts_ or outputPorts_.
    auto addPorts = [&](uint32_t count, spa_direction direction, std::vector<void*>& out) {
        for (uint32_t c = 0; c < count; ++c) {
            const std::string portName =
                std::string(direction == SPA_DIRECTION_INPUT ? "in_" : "out_") + std::to_string(c + 1);
            void* port = pw_filter_add_port(filter_, direction, PW_FILTER_PORT_FLAG_MAP_BUFFERS, sizeof(int),
                                            pw_properties_new(PW_KEY_FORMAT_DSP, "32 bit float mono audio",
                                                              PW_KEY_PORT_NAME, portName.c_str(), nullptr),
                                            nullptr, 0);
            out.push_back(port);
        }
    };
    addPorts(inputs_, SPA_DIRECTION_INPUT, inputPorts_);
    addPorts(outputs_, SPA_DIRECTION_OUTPUT, outputPorts_);
    // RT_PROCESS makes the callback run on the data thread, not the loop thread, so the loop's
    // lock does not keep process out. On failure filter_ stays set and the destructor releases it
    // through orphan.
    if (pw_filter_connect(filter_, PW_FILTER_FLAG_RT_PROCESS, nullptr, 0) < 0) {
        return kUnspecifiedError;
    }
    return kNoError;
}

PipeWireFilterConnection::~PipeWireFilterConnection() {
    // Lowered before anything is torn down, so that cycles starting from now on skip the client.
    // The store here and the load of inCycle_ below pair with the increment and load in process:
    // either process sees false, or this destructor sees a count above zero and waits.
    active_.store(false, std::memory_order_seq_cst);
    pw_thread_loop_lock(impl_.loop);
    // The set holds plain pointers, so this object has to leave it under the lock, before its
    // memory goes.
    impl_.connections.erase(this);
    // Does nothing if the connection was already orphaned when the server was lost.
    orphan();
    pw_thread_loop_unlock(impl_.loop);
    // A cycle that started before `active_` fell is finished before we return.
    while (inCycle_.load(std::memory_order_seq_cst) != 0) {
        std::this_thread::yield();
    }
}

// Links go before the filter whose ports they join, and the listener is unhooked before the filter
// is destroyed. Clearing links_ and filter_ makes a second call do nothing, and makes filterNode
// report SPA_ID_INVALID from then on.
void PipeWireFilterConnection::orphan() {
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

// App IO's output goes into the mic's input ports and its input reads the speaker's monitor;
// while those nodes are hidden, App IO's own ports stand in so the routes keep running.
void PipeWireFilterConnection::relink(PipeWireRegistry& registry, pw_core* core) {
    auto portsOf = [&](uint32_t node, bool output, std::optional<bool> monitor) {
        std::vector<std::pair<uint32_t, uint32_t>> found;  // (port.id, global id)
        for (const auto& [id, port] : registry.ports) {
            if (port.node == node && port.output == output && (!monitor || port.monitor == *monitor)) {
                found.emplace_back(port.portID, id);
            }
        }
        // Sorting by port.id puts the ports in channel order, whatever order the server announced
        // them in. Port 1 with global id 70 and port 0 with global id 75 come out as {75, 70}, so
        // index 0 is the first channel on either side of a link.
        std::sort(found.begin(), found.end());
        std::vector<uint32_t> ids;
        for (const auto& entry : found) ids.push_back(entry.second);
        return ids;
    };
    PwNode* device = registry.deviceNode(device_);
    const uint32_t filter = filterNode();
    std::set<std::pair<uint32_t, uint32_t>> wanted;
    // Without a device, a node id for the filter or a core, `wanted` stays empty and the loop
    // below drops every link held.
    if (device != nullptr && filter != SPA_ID_INVALID && core != nullptr) {
        const bool appIO = device->mediaClass() == kPipeWireAppIOClass;
        if (inputs_ > 0) {
            PwNode* source = device;
            if (appIO) {
                PwNode* speaker = registry.nodeWithName(kPipeWireSpeakerUID);
                if (speaker) source = speaker;
            }
            // A sink can be read only through its monitor ports, so only those are taken. For
            // other classes both kinds count, since some sources mark their capture ports as
            // monitors.
            const bool sink = source->mediaClass() == "Audio/Sink" || source->mediaClass() == kPipeWireAppIOClass;
            auto from = portsOf(source->id, true, sink ? std::optional<bool>(true) : std::nullopt);
            auto to = portsOf(filter, false, std::nullopt);
            // Surplus channels stay unlinked: two device ports and one filter port give one link.
            for (size_t i = 0; i < std::min(from.size(), to.size()); ++i) wanted.emplace(from[i], to[i]);
        }
        if (outputs_ > 0) {
            PwNode* sink = device;
            if (appIO) {
                PwNode* mic = registry.nodeWithName(kPipeWireMicUID);
                if (mic) sink = mic;
            }
            auto from = portsOf(filter, true, std::nullopt);
            auto to = portsOf(sink->id, false, std::nullopt);
            for (size_t i = 0; i < std::min(from.size(), to.size()); ++i) wanted.emplace(from[i], to[i]);
        }
    }
    // Links that are still wanted are left untouched, so a relink on an unchanged graph does not
    // interrupt the audio.
    for (auto it = links_.begin(); it != links_.end();) {
        if (wanted.count(it->first) == 0) {
            pw_proxy_destroy(it->second);
            it = links_.erase(it);
        } else {
            ++it;
        }
    }
    for (const auto& pair : wanted) {
        if (links_.count(pair)) continue;
        const std::string out = std::to_string(pair.first);
        const std::string in = std::to_string(pair.second);
        // Both ids were taken from registry.ports above, so these lookups find existing entries
        // and insert none.
        const std::string outNode = std::to_string(registry.ports[pair.first].node);
        const std::string inNode = std::to_string(registry.ports[pair.second].node);
        pw_properties* props = pw_properties_new(
            PW_KEY_LINK_OUTPUT_NODE, outNode.c_str(), PW_KEY_LINK_OUTPUT_PORT, out.c_str(), PW_KEY_LINK_INPUT_NODE,
            inNode.c_str(), PW_KEY_LINK_INPUT_PORT, in.c_str(), PW_KEY_OBJECT_LINGER, "false", nullptr);
        auto* proxy = static_cast<pw_proxy*>(
            pw_core_create_object(core, "link-factory", PW_TYPE_INTERFACE_Link, PW_VERSION_LINK, &props->dict, 0));
        // Creating the object only reads the dictionary, so unlike the filter's properties these
        // still belong to us.
        pw_properties_free(props);
        // A failed link is not recorded, so the next relink tries it again.
        if (proxy != nullptr) links_.emplace(pair, proxy);
    }
}

// The realtime callback: maps the ports' buffers and hands one cycle to the client.
void PipeWireFilterConnection::process(spa_io_position* position) noexcept {
    // The count has to rise before active_ is read. The other way round, the destructor could see
    // zero and return between the two steps while this cycle went on to use the client.
    inCycle_.fetch_add(1, std::memory_order_seq_cst);
    if (active_.load(std::memory_order_seq_cst) && position != nullptr) {
        const uint32_t frames = static_cast<uint32_t>(position->clock.duration);
        // A longer cycle would run past the ends of silence_ and scratch_, so it is dropped
        // without calling the client.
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
                // Channel 1 starts at sample 8192 of scratch_, so two missing outputs never
                // overlap.
                outputPointers_[c] = buffer ? buffer : scratch_.data() + static_cast<size_t>(c) * kQuantumLimit;
                // Cleared first so that channels the client leaves unwritten play silence and not
                // old buffer contents.
                std::memset(outputPointers_[c], 0, frames * sizeof(float));
            }
            // Until our links carry buffers the route has not begun, so nothing counts as lost.
            flowing_ = flowing_ || !missing;
            IOCycle cycle;
            // flowing_ never falls back to false. Cycles that are missing, complete and missing
            // again report false, false and true.
            cycle.bufferMissing = flowing_ && missing;
            if (flowing_) {
                const spa_io_clock& clock = position->clock;
                // Positions are followed only once the route flows, so earlier cycles are not fed
                // to the tracker. The cap keeps a huge count from wrapping to a small one.
                cycle.skippedCycles = static_cast<uint32_t>(std::min<uint64_t>(
                    positions_.follow(clock.id, clock.rate.denom, clock.position, clock.duration).skipped, UINT32_MAX));
            }
            cycle.input = inputs_ ? inputPointers_.data() : nullptr;
            cycle.inputChannels = inputs_;
            cycle.output = outputs_ ? outputPointers_.data() : nullptr;
            cycle.outputChannels = outputs_;
            cycle.frames = frames;
            // The clock's rate is a fraction of a second such as 1/48000, so its denominator is
            // the sample rate.
            cycle.sampleRate = static_cast<double>(position->clock.rate.denom);
            cycle.time.sampleTime = static_cast<double>(position->clock.position);
            cycle.time.hostTime = position->clock.nsec;
            client_.ioCycle(cycle);
        }
    }
    inCycle_.fetch_sub(1, std::memory_order_seq_cst);
}

}  // namespace wexlo::hal
