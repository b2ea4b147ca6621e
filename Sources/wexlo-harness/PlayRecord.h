#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace wexlo::harness {

// A port of a node on the server, by `node.name` and `port.name`.
struct PortRef {
    std::string node;
    std::string port;  // empty: every port of the node in the direction needed
};

struct PlayRecordOptions {
    std::vector<float> clip;  // mono, at the graph's rate
    double clipRate = 48000.0;
    PortRef playTo;               // input ports the clip is played into
    std::vector<PortRef> record;  // output ports recorded, one channel each (a port name is required)
    int64_t tailFrames = 48000;   // recorded after the clip has ended
    std::chrono::milliseconds timeout{60000};
};

struct PlayRecordResult {
    // One per recorded port. Sample i belongs to graph position start + i, where start is the
    // position at which clip sample 0 was played: a cycle the harness missed leaves zeros in
    // place instead of shifting what follows.
    std::vector<std::vector<float>> channels;
    uint64_t startPosition = 0;
    int64_t skippedPositions = 0;  // graph positions our own filters were not run for
    int64_t lostCycles = 0;        // cycles that ran without one of our buffers
    int64_t lateCycles = 0;        // cycles that read a position already served (woken late)
    std::string error;             // empty on success
};

// Plays `clip` and records the given ports through two realtime filters (a player and a recorder)
// on the PipeWire server the environment names, cycle by cycle on the graph's positions, so that
// neither side can slip against the other. Blocks until the clip and the tail have gone by, or the timeout.
PlayRecordResult playAndRecord(const PlayRecordOptions& options);

}  // namespace wexlo::harness
