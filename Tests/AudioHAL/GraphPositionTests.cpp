#include <gtest/gtest.h>

#include "AudioHAL/PipeWire/GraphPositions.h"

namespace wexlo::hal {
namespace {

struct Cycle {
    uint32_t clock;
    uint32_t rate;
    uint64_t position;
    uint64_t duration;
    uint64_t skipped;
    bool restarted;
};

TEST(GraphPositionTrack, CountsThePositionsThatWentByBetweenCycles) {
    const Cycle cycles[] = {
        {7, 48000, 1000, 256, 0, false},  // the first cycle only sets the track
        {7, 48000, 1256, 256, 0, false},  // on time
        {7, 48000, 2024, 256, 2, false},  // two cycles went by
        {7, 48000, 2300, 256, 1, false},  // part of one: still a cycle we did not run
        {7, 48000, 2556, 512, 0, false},  // a new quantum begins where the last cycle ended
        {7, 48000, 3068, 512, 0, false},
        {9, 48000, 9000, 512, 0, true},   // another driver: its positions start afresh
        {9, 44100, 9512, 441, 0, true},   // another rate too
        {9, 44100, 100, 441, 0, true},    // a position that went back
        {9, 44100, 541, 441, 0, false},
    };
    GraphPositionTrack track;
    int i = 0;
    for (const Cycle& c : cycles) {
        bool restarted = !c.restarted;
        EXPECT_EQ(track.follow(c.clock, c.rate, c.position, c.duration, &restarted), c.skipped) << "cycle " << i;
        EXPECT_EQ(restarted, c.restarted) << "cycle " << i;
        ++i;
    }
}

}  // namespace
}  // namespace wexlo::hal
