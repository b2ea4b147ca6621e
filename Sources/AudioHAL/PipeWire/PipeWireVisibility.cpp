/*
 * Shows or hides the two public nodes by creating or destroying them on the PipeWire server, and
 * works out the visibility to report meanwhile. set() records the request under the loop lock and
 * sends the first calls; advance() then compares the request with the nodes present and finishes
 * it, over several passes if need be. removePublicNodes() notes which streams hung on the nodes,
 * and moveBlinkedStreams() works from those notes after a show, with a timer bounding the wait.
 */
#include "AudioHAL/PipeWire/PipeWireVisibility.h"

#include <chrono>

#include "AudioHAL/PipeWire/PipeWireBackendImpl.h"
#include "AudioHAL/WexloDriverDevices.h"

namespace wexlo::hal {

namespace {

// How long showing the devices keeps trying to bring other clients' streams back.
constexpr auto kMoveBackLimit = std::chrono::milliseconds(3000);

// What the driver fragment declares for the two public nodes; used to re-create them.
// No suspend timer: WirePlumber 0.4's suspend script crashes when its timer fires on a node that
// was destroyed in between, which the visibility blink does.
pw_properties* publicNodeProperties(const std::string& uid) {
    // A UID other than the mic's yields the speaker's definition. The caller owns the result and
    // must free it; object.linger keeps the node on the server once the proxy that made it is
    // gone.
    const bool mic = uid == kPipeWireMicUID;
    return pw_properties_new("factory.name", "support.null-audio-sink", "node.name", uid.c_str(), "node.description",
                             mic ? WexloDriverDevices::micName : WexloDriverDevices::speakerName, "media.class",
                             mic ? "Audio/Source/Virtual" : "Audio/Sink", "audio.position", "[ FL FR ]", "audio.rate",
                             "48000", "priority.session", "1", "priority.driver", "1", "object.linger", "true",
                             "session.suspend-timeout-seconds", "0", nullptr);
}

}  // namespace

void PipeWireVisibility::startTimer() {
    moveBackTimer_ = pw_loop_add_timer(
        pw_thread_loop_get_loop(impl_.loop),
        [](void* data, uint64_t expirations) {
            (void)expirations;
            auto& self = *static_cast<PipeWireVisibility*>(data);
            self.moveBackArmed_ = false;
            self.moveBackExpired_ = true;
            self.impl_.rebuild();
        },
        this);
}

void PipeWireVisibility::destroyTimer() {
    if (moveBackTimer_ != nullptr) {
        pw_loop_destroy_source(pw_thread_loop_get_loop(impl_.loop), moveBackTimer_);
    }
}

void PipeWireVisibility::dropServer() {
    for (pw_proxy* proxy : createdNodes_) {
        pw_proxy_destroy(proxy);
    }
    createdNodes_.clear();
    // Serials and node IDs belong to the server that went; on the next one the same numbers can
    // mean other objects.
    request_.reset();
    blinkedStreams_.clear();
    movesAsked_.clear();
    createWhenGone_ = false;
    removeArrivals_ = false;
    removing_.clear();
    if (moveBackArmed_) armMoveBackTimer(false);
}

Status PipeWireVisibility::set(bool visible) {
    pw_thread_loop_lock(impl_.loop);
    if (impl_.core == nullptr) {
        pw_thread_loop_unlock(impl_.loop);
        return kNotRunningError;
    }
    // Read before it is overwritten, because the branches below depend on whether the opposite
    // change is still in flight.
    const std::optional<bool> pending = request_;
    request_ = visible;
    reportedVisible_ = false;  // "visible" means shown and settled: not while anything changes
    movesAsked_.clear();
    moveBackExpired_ = false;
    armMoveBackTimer(false);
    createWhenGone_ = false;
    removeArrivals_ = false;
    if (!visible) {
        // Cleared first, since removePublicNodes() fills the list anew.
        blinkedStreams_.clear();
        removePublicNodes();
        // Nodes of an unfinished show may not have been announced yet, leaving nothing to destroy
        // so far. The flag outlives the request, which completes as soon as both nodes are absent.
        removeArrivals_ = pending == true;
    } else if (pending == false &&
               (impl_.registry.nodeWithName(kPipeWireMicUID) || impl_.registry.nodeWithName(kPipeWireSpeakerUID))) {
        // The old nodes still hold the names, so createPublicNodes() would skip them now and
        // nothing would replace them once they vanish.
        createWhenGone_ = true;
    } else {
        createPublicNodes();
    }
    impl_.rebuild();  // a change with nothing to do is complete at once
    pw_thread_loop_unlock(impl_.loop);
    return kNoError;
}

// Loop thread, or lock held.
void PipeWireVisibility::removePublicNodes() {
    PipeWireRegistry& registry = impl_.registry;
    std::vector<std::pair<PwNode*, const char*>> targets;
    for (auto& [id, node] : registry.nodes) {
        for (const char* uid : {kPipeWireMicUID, kPipeWireSpeakerUID}) {
            // A node already asked to go is skipped, so it is not destroyed twice. forget() drops
            // the ID when the node leaves, as the server can reuse it.
            if (node->name() == uid && removing_.insert(id).second) targets.emplace_back(node.get(), uid);
        }
    }
    for (const auto& [target, uid] : targets) {
        for (const auto& [linkID, link] : registry.links) {
            // Picks the far end of a link that touches the target: with target 57, link 80 to 57
            // gives 80 and link 57 to 90 gives 90. Other links give 0, PipeWire's ID for the core,
            // which is no node.
            const uint32_t other = link.outputNode == target->id  ? link.inputNode
                                   : link.inputNode == target->id ? link.outputNode
                                                                  : 0;
            auto stream = registry.nodes.find(other);
            if (stream != registry.nodes.end() && isPipeWireStreamClass(stream->second->mediaClass()) &&
                registry.isOtherClient(*stream->second)) {
                blinkedStreams_.emplace_back(stream->second->serial, uid);
            }
        }
        pw_registry_destroy(registry.proxy(), target->id);
    }
}

void PipeWireVisibility::createPublicNodes() {
    for (const char* uid : {kPipeWireMicUID, kPipeWireSpeakerUID}) {
        if (impl_.registry.nodeWithName(uid)) continue;
        pw_properties* props = publicNodeProperties(uid);
        auto* proxy = static_cast<pw_proxy*>(
            pw_core_create_object(impl_.core, "adapter", PW_TYPE_INTERFACE_Node, PW_VERSION_NODE, &props->dict, 0));
        pw_properties_free(props);
        if (proxy) createdNodes_.push_back(proxy);
    }
}

// Asks the session manager once per stream to move it back; true when every blinked stream that
// still exists is linked to its node again. Loop thread.
bool PipeWireVisibility::moveBlinkedStreams() {
    bool allHome = true;
    for (const auto& [serial, uid] : blinkedStreams_) {
        PwNode* target = impl_.registry.nodeWithName(uid);
        PwNode* stream = impl_.registry.nodeWithSerial(serial);
        if (!target || !stream) continue;  // the stream has ended: nothing to bring back
        if (impl_.registry.linked(target->id, stream->id)) continue;
        allHome = false;
        // While the defaults are not bound the serial stays out of movesAsked_, so a later pass
        // can still ask.
        if (impl_.defaults.bound() && movesAsked_.insert(serial).second) {
            // What a user's "move stream" does: WirePlumber follows the stream's target.
            impl_.defaults.set(stream->id, "target.object", nullptr, uid.c_str());
        }
    }
    return allHome;
}

bool PipeWireVisibility::advance(bool micPresent, bool speakerPresent) {
    const bool present = micPresent && speakerPresent;
    if (createWhenGone_ && !micPresent && !speakerPresent) {
        createWhenGone_ = false;
        createPublicNodes();
    }
    if (removeArrivals_ && (micPresent || speakerPresent)) {
        removePublicNodes();
    }
    if (!request_) {
        reportedVisible_ = present;
    } else if (!*request_) {
        if (!micPresent && !speakerPresent) {
            reportedVisible_ = false;
            request_.reset();
        }
    } else if (present && !createWhenGone_) {
        // While createWhenGone_ is set, the nodes present are the old ones on their way out and do
        // not count as shown. With no streams noted, the show completes in this pass.
        if (moveBlinkedStreams() || moveBackExpired_) {
            reportedVisible_ = true;
            request_.reset();
            blinkedStreams_.clear();
            movesAsked_.clear();
            armMoveBackTimer(false);
        } else if (!moveBackArmed_) {
            // Armed once per show; arming again on later passes would keep pushing the limit back.
            armMoveBackTimer(true);
        }
    }
    return reportedVisible_;
}

// Sets a one-shot delay relative to now, or disarms the timer with a zero value. The limit is
// split into whole seconds and a remainder: 3000 ms gives 3 s and 0 ns, 3500 ms would give 3 s and
// 500000000 ns.
void PipeWireVisibility::armMoveBackTimer(bool on) {
    timespec value{};
    if (on) {
        value.tv_sec = std::chrono::duration_cast<std::chrono::seconds>(kMoveBackLimit).count();
        value.tv_nsec =
            std::chrono::duration_cast<std::chrono::nanoseconds>(kMoveBackLimit % std::chrono::seconds(1)).count();
    }
    moveBackArmed_ = on;
    pw_loop_update_timer(pw_thread_loop_get_loop(impl_.loop), moveBackTimer_, &value, nullptr, false);
}

}  // namespace wexlo::hal
