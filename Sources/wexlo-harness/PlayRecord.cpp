#include "wexlo-harness/PlayRecord.h"

#include "AudioHAL/PipeWire/GraphPositions.h"

#include <pipewire/filter.h>
#include <pipewire/pipewire.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <map>
#include <thread>

namespace wexlo::harness {

namespace {

struct PortInfo {
    uint32_t node = 0;
    std::string name;
    bool output = false;
};

std::string propValue(const spa_dict* props, const char* key) {
    const char* value = props ? spa_dict_lookup(props, key) : nullptr;
    return value ? value : "";
}

// Everything the server is asked or told goes through the loop thread, under its lock.
class Harness {
public:
    explicit Harness(const PlayRecordOptions& options) : options_(options) {
        total_ = static_cast<int64_t>(options.clip.size()) + options.tailFrames;
        recorded_.assign(options.record.size(), std::vector<float>(static_cast<size_t>(total_), 0.0f));
        inputs_.assign(options.record.size(), nullptr);
        inputPorts_.assign(options.record.size(), nullptr);
    }

    ~Harness() {
        if (loop_ != nullptr) pw_thread_loop_stop(loop_);
        for (pw_proxy* link : links_) pw_proxy_destroy(link);
        if (player_ != nullptr) pw_filter_destroy(player_);
        if (recorder_ != nullptr) pw_filter_destroy(recorder_);
        if (registry_ != nullptr) pw_proxy_destroy(reinterpret_cast<pw_proxy*>(registry_));
        if (core_ != nullptr) pw_core_disconnect(core_);
        if (context_ != nullptr) pw_context_destroy(context_);
        if (loop_ != nullptr) pw_thread_loop_destroy(loop_);
    }

    PlayRecordResult run() {
        PlayRecordResult result;
        result.error = runSteps();
        if (result.error.empty()) {
            result.channels = std::move(recorded_);
            result.startPosition = start_;
        }
        result.skippedPositions = skipped_.load();
        result.lostCycles = lost_.load();
        result.lateCycles = wentBack_.load();
        return result;
    }

private:
    std::string runSteps() {
        if (options_.record.empty()) return "nothing to record";
        for (const PortRef& port : options_.record) {
            if (port.port.empty()) return "a recorded port needs a port name (" + port.node + ")";
        }
        const auto deadline = std::chrono::steady_clock::now() + options_.timeout;
        pw_init(nullptr, nullptr);
        loop_ = pw_thread_loop_new("wexlo-harness", nullptr);
        if (loop_ == nullptr) return "could not create a PipeWire loop";
        // client-rt.conf: the filters' thread gets realtime scheduling, as the backend's does.
        context_ = pw_context_new(pw_thread_loop_get_loop(loop_),
                                  pw_properties_new(PW_KEY_CONFIG_NAME, "client-rt.conf", nullptr), 0);
        if (context_ == nullptr) return "could not create a PipeWire context";
        if (pw_thread_loop_start(loop_) < 0) return "could not start the PipeWire loop";
        {
            Locked lock(loop_);
            core_ = pw_context_connect(context_, nullptr, 0);
            if (core_ == nullptr) return std::string("no PipeWire server reachable: ") + std::strerror(errno);
            registry_ = pw_core_get_registry(core_, PW_VERSION_REGISTRY, 0);
            static const pw_registry_events registryEvents = [] {
                pw_registry_events e{};
                e.version = PW_VERSION_REGISTRY_EVENTS;
                e.global = [](void* data, uint32_t id, uint32_t, const char* type, uint32_t, const spa_dict* props) {
                    static_cast<Harness*>(data)->added(id, type, props);
                };
                e.global_remove = [](void* data, uint32_t id) { static_cast<Harness*>(data)->ports_.erase(id); };
                return e;
            }();
            pw_registry_add_listener(registry_, &registryListener_, &registryEvents, this);
            if (std::string error = createFilters(); !error.empty()) return error;
        }

        // Our ports and the ones we link to, as the registry announces them.
        std::map<std::string, uint32_t> ours;
        std::vector<uint32_t> playTargets;
        std::vector<uint32_t> recordSources;
        const bool found = waitUntil(deadline, [&] {
            const uint32_t player = pw_filter_get_node_id(player_);
            const uint32_t recorder = pw_filter_get_node_id(recorder_);
            if (player == SPA_ID_INVALID || recorder == SPA_ID_INVALID) return false;
            ours.clear();
            playTargets.clear();
            recordSources.assign(options_.record.size(), SPA_ID_INVALID);
            for (const auto& [id, port] : ports_) {
                if (port.node == player || port.node == recorder) ours[port.name] = id;
                const std::string& node = nodeNames_[port.node];
                if (!port.output && node == options_.playTo.node &&
                    (options_.playTo.port.empty() || port.name == options_.playTo.port)) {
                    playTargets.push_back(id);
                }
                for (size_t k = 0; k < options_.record.size(); ++k) {
                    if (port.output && node == options_.record[k].node && port.name == options_.record[k].port) {
                        recordSources[k] = id;
                    }
                }
            }
            return ours.size() == 1 + options_.record.size() && !playTargets.empty() &&
                   std::find(recordSources.begin(), recordSources.end(), SPA_ID_INVALID) == recordSources.end();
        });
        if (!found) return "the ports to play into (" + options_.playTo.node + ") or record from were not found";
        {
            Locked lock(loop_);
            for (uint32_t target : playTargets) link(ours["out_1"], target);
            for (size_t k = 0; k < recordSources.size(); ++k)
                link(recordSources[k], ours["in_" + std::to_string(k + 1)]);
        }

        const bool finished = waitUntil(deadline, [&] { return done_.load(std::memory_order_acquire); });
        {
            Locked lock(loop_);
            pw_filter_disconnect(player_);
            pw_filter_disconnect(recorder_);
        }
        if (const uint32_t rate = wrongRate_.load(); rate != 0) {
            return "the graph runs at " + std::to_string(rate) + " Hz, the clip at " +
                   std::to_string(static_cast<long>(options_.clipRate)) + " Hz";
        }
        if (driverChanged_.load()) return "the graph changed its driver or rate during the recording";
        if (!finished) {
            return startSet_.load() ? "the graph did not run through the clip within the time allowed"
                                    : "our links never carried audio";
        }
        return "";
    }

    struct Locked {
        explicit Locked(pw_thread_loop* loop) : loop(loop) { pw_thread_loop_lock(loop); }
        ~Locked() { pw_thread_loop_unlock(loop); }
        pw_thread_loop* loop;
    };

    template <typename Condition>
    bool waitUntil(std::chrono::steady_clock::time_point deadline, Condition condition) {
        while (true) {
            {
                Locked lock(loop_);
                if (condition()) return true;
            }
            if (std::chrono::steady_clock::now() >= deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }

    void added(uint32_t id, const char* type, const spa_dict* props) {
        if (std::strcmp(type, PW_TYPE_INTERFACE_Node) == 0) {
            nodeNames_[id] = propValue(props, PW_KEY_NODE_NAME);
        } else if (std::strcmp(type, PW_TYPE_INTERFACE_Port) == 0) {
            PortInfo port;
            port.node = static_cast<uint32_t>(std::strtoul(propValue(props, PW_KEY_NODE_ID).c_str(), nullptr, 10));
            port.name = propValue(props, PW_KEY_PORT_NAME);
            port.output = propValue(props, PW_KEY_PORT_DIRECTION) == "out";
            ports_[id] = port;
        }
    }

    // Two filters, so that recording a node the clip is played into makes no loop in the graph.
    std::string createFilters() {
        static const pw_filter_events playerEvents = [] {
            pw_filter_events e{};
            e.version = PW_VERSION_FILTER_EVENTS;
            e.process = [](void* data, spa_io_position* position) { static_cast<Harness*>(data)->play(position); };
            return e;
        }();
        static const pw_filter_events recorderEvents = [] {
            pw_filter_events e{};
            e.version = PW_VERSION_FILTER_EVENTS;
            e.process = [](void* data, spa_io_position* position) { static_cast<Harness*>(data)->record(position); };
            return e;
        }();
        player_ = newFilter("wexlo-harness-player", "Playback", playerEvents, playerListener_);
        recorder_ = newFilter("wexlo-harness-recorder", "Capture", recorderEvents, recorderListener_);
        if (player_ == nullptr || recorder_ == nullptr) return "could not create the harness filters";
        auto addPort = [&](pw_filter* filter, spa_direction direction, const std::string& name) {
            return pw_filter_add_port(filter, direction, PW_FILTER_PORT_FLAG_MAP_BUFFERS, sizeof(int),
                                      pw_properties_new(PW_KEY_FORMAT_DSP, "32 bit float mono audio", PW_KEY_PORT_NAME,
                                                        name.c_str(), nullptr),
                                      nullptr, 0);
        };
        outputPort_ = addPort(player_, SPA_DIRECTION_OUTPUT, "out_1");
        for (size_t k = 0; k < inputPorts_.size(); ++k) {
            inputPorts_[k] = addPort(recorder_, SPA_DIRECTION_INPUT, "in_" + std::to_string(k + 1));
        }
        if (pw_filter_connect(player_, PW_FILTER_FLAG_RT_PROCESS, nullptr, 0) < 0 ||
            pw_filter_connect(recorder_, PW_FILTER_FLAG_RT_PROCESS, nullptr, 0) < 0) {
            return "could not connect the harness filters";
        }
        return "";
    }

    pw_filter* newFilter(const char* name, const char* category, const pw_filter_events& events, spa_hook& listener) {
        pw_properties* props =
            pw_properties_new(PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY, category, PW_KEY_MEDIA_ROLE, "DSP",
                              PW_KEY_NODE_NAME, name, PW_KEY_NODE_AUTOCONNECT, "false", nullptr);
        pw_filter* filter = pw_filter_new(core_, name, props);
        if (filter != nullptr) pw_filter_add_listener(filter, &listener, &events, this);
        return filter;
    }

    void link(uint32_t output, uint32_t input) {
        const PortInfo& out = ports_[output];
        const PortInfo& in = ports_[input];
        const std::string outNode = std::to_string(out.node), outPort = std::to_string(output);
        const std::string inNode = std::to_string(in.node), inPort = std::to_string(input);
        pw_properties* props = pw_properties_new(
            PW_KEY_LINK_OUTPUT_NODE, outNode.c_str(), PW_KEY_LINK_OUTPUT_PORT, outPort.c_str(), PW_KEY_LINK_INPUT_NODE,
            inNode.c_str(), PW_KEY_LINK_INPUT_PORT, inPort.c_str(), PW_KEY_OBJECT_LINGER, "false", nullptr);
        auto* proxy = static_cast<pw_proxy*>(
            pw_core_create_object(core_, "link-factory", PW_TYPE_INTERFACE_Link, PW_VERSION_LINK, &props->dict, 0));
        pw_properties_free(props);
        if (proxy != nullptr) links_.push_back(proxy);
    }

    // Realtime, both: no allocation, no locks. Every sample goes to or comes from its graph
    // position. The player picks a start two cycles ahead once the recorder has all its buffers,
    // so that both filters know it before it comes, whichever of them the graph runs first.
    void play(spa_io_position* position) noexcept {
        if (position == nullptr) return;
        const spa_io_clock& clock = position->clock;
        const uint64_t frames = clock.duration;
        auto* out = static_cast<float*>(pw_filter_get_dsp_buffer(outputPort_, static_cast<uint32_t>(frames)));
        if (!startSet_.load(std::memory_order_acquire)) {
            if (out != nullptr) std::memset(out, 0, frames * sizeof(float));
            if (out == nullptr || !recorderReady_.load(std::memory_order_acquire)) return;
            if (clock.rate.denom != static_cast<uint32_t>(options_.clipRate)) {
                wrongRate_.store(clock.rate.denom);
                done_.store(true, std::memory_order_release);
                return;
            }
            start_ = clock.position + 2 * frames;
            clockID_ = clock.id;
            startSet_.store(true, std::memory_order_release);
            return;
        }
        if (!follow(playerTrack_, clock)) {
            driverChanged_.store(true);
            done_.store(true, std::memory_order_release);
        }
        if (out == nullptr) {
            lost_.fetch_add(1, std::memory_order_relaxed);
            return;
        }
        const int64_t clipLength = static_cast<int64_t>(options_.clip.size());
        for (uint64_t i = 0; i < frames; ++i) {
            const int64_t at = static_cast<int64_t>(clock.position + i) - static_cast<int64_t>(start_);
            out[i] = at >= 0 && at < clipLength ? options_.clip[static_cast<size_t>(at)] : 0.0f;
        }
    }

    // False once the positions are not those the start was taken on (another driver or rate).
    // A cycle woken late may read a position already served: its samples are placed there all the
    // same, so the stretch around it is rough but nothing after it moves.
    bool follow(hal::GraphPositionTrack& track, const spa_io_clock& clock) noexcept {
        const hal::GraphPositionTrack::Step step =
            track.follow(clock.id, clock.rate.denom, clock.position, clock.duration);
        skipped_.fetch_add(static_cast<int64_t>(step.skipped), std::memory_order_relaxed);
        if (step.wentBack) wentBack_.fetch_add(1, std::memory_order_relaxed);
        return !step.newClock && clock.id == clockID_;
    }

    void record(spa_io_position* position) noexcept {
        if (position == nullptr || done_.load(std::memory_order_acquire)) return;
        const spa_io_clock& clock = position->clock;
        const uint64_t frames = clock.duration;
        bool missing = false;
        for (size_t k = 0; k < inputPorts_.size(); ++k) {
            inputs_[k] =
                static_cast<const float*>(pw_filter_get_dsp_buffer(inputPorts_[k], static_cast<uint32_t>(frames)));
            missing |= inputs_[k] == nullptr;
        }
        if (!startSet_.load(std::memory_order_acquire)) {
            if (!missing) recorderReady_.store(true, std::memory_order_release);
            return;
        }
        if (!follow(recorderTrack_, clock)) {
            driverChanged_.store(true);
            done_.store(true, std::memory_order_release);
            return;
        }
        if (missing) lost_.fetch_add(1, std::memory_order_relaxed);
        const int64_t offset = static_cast<int64_t>(clock.position) - static_cast<int64_t>(start_);
        for (size_t k = 0; k < inputs_.size(); ++k) {
            if (inputs_[k] == nullptr) continue;
            for (uint64_t i = 0; i < frames; ++i) {
                const int64_t at = offset + static_cast<int64_t>(i);
                if (at >= 0 && at < total_) recorded_[k][static_cast<size_t>(at)] = inputs_[k][i];
            }
        }
        if (offset + static_cast<int64_t>(frames) >= total_) done_.store(true, std::memory_order_release);
    }

    const PlayRecordOptions& options_;
    int64_t total_ = 0;
    pw_thread_loop* loop_ = nullptr;
    pw_context* context_ = nullptr;
    pw_core* core_ = nullptr;
    pw_registry* registry_ = nullptr;
    spa_hook registryListener_{};
    pw_filter* player_ = nullptr;
    pw_filter* recorder_ = nullptr;
    spa_hook playerListener_{};
    spa_hook recorderListener_{};
    void* outputPort_ = nullptr;
    std::vector<void*> inputPorts_;
    std::vector<pw_proxy*> links_;
    std::map<uint32_t, std::string> nodeNames_;
    std::map<uint32_t, PortInfo> ports_;

    // The realtime side's; read by the caller once `done_` is set or the filter is gone.
    std::vector<std::vector<float>> recorded_;
    std::vector<const float*> inputs_;
    uint64_t start_ = 0;    // published by startSet_
    uint32_t clockID_ = 0;  // likewise
    hal::GraphPositionTrack playerTrack_;
    hal::GraphPositionTrack recorderTrack_;
    std::atomic<bool> recorderReady_{false};
    std::atomic<bool> startSet_{false};
    std::atomic<bool> done_{false};
    std::atomic<bool> driverChanged_{false};
    std::atomic<int64_t> wentBack_{0};
    std::atomic<uint32_t> wrongRate_{0};
    std::atomic<int64_t> skipped_{0};
    std::atomic<int64_t> lost_{0};
};

}  // namespace

PlayRecordResult playAndRecord(const PlayRecordOptions& options) {
    Harness harness(options);
    return harness.run();
}

}  // namespace wexlo::harness
