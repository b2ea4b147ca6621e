#pragma once

#include <pipewire/pipewire.h>

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "AudioHAL/PipeWire/PipeWireBackend.h"

namespace wexlo::hal {

// The driver's visibility switch. Hiding destroys the two public nodes; showing re-creates them
// from the driver's definition, so that applications re-open them. Streams of other clients that
// were on them are moved back if the session manager moved them away meanwhile (only those seen
// by this process when hiding). Neither waits: the registry's events carry each change on. The
// plug-in's visibility reads "hidden" from the moment a change is asked for and "visible" once a
// show is complete (nodes back and streams home, or given up); a hide is complete once both
// nodes are gone.
class PipeWireVisibility {
public:
    explicit PipeWireVisibility(PipeWireBackend::Impl& impl) : impl_(impl) {}
    PipeWireVisibility(const PipeWireVisibility&) = delete;
    PipeWireVisibility& operator=(const PipeWireVisibility&) = delete;

    // Loop thread, lock held.
    void startTimer();
    void destroyTimer();

    // Any thread.
    Status set(bool visible);
    // Carries a requested change one step on; returns what the plug-in reports. Loop thread.
    bool advance(bool micPresent, bool speakerPresent);
    // A node has gone from the server.
    void forget(uint32_t node) { removing_.erase(node); }
    // The server is gone: a change in flight ends with it, and the nodes we made linger there.
    void dropServer();

private:
    void createPublicNodes();
    void removePublicNodes();
    bool moveBlinkedStreams();
    void armMoveBackTimer(bool on);

    PipeWireBackend::Impl& impl_;
    std::vector<pw_proxy*> createdNodes_;
    // Other clients' streams that were on a public node when it was hidden: (stream serial, uid).
    std::vector<std::pair<uint64_t, std::string>> blinkedStreams_;
    std::set<uint64_t> movesAsked_;  // serials
    // The visibility last asked for, until it has taken effect; the plug-in reports "hidden"
    // meanwhile, so that a reader on the main thread can tell when a show is complete.
    std::optional<bool> request_;
    bool reportedVisible_ = false;
    spa_source* moveBackTimer_ = nullptr;
    bool moveBackArmed_ = false;
    bool moveBackExpired_ = false;
    // A show asked for while a hide is still under way creates the nodes once the old ones are
    // gone; a hide asked for while a show is still under way removes the nodes as they arrive.
    bool createWhenGone_ = false;
    bool removeArrivals_ = false;
    std::set<uint32_t> removing_;  // public nodes asked to go
};

}  // namespace wexlo::hal
