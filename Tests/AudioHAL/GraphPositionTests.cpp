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
    bool newClock;
    bool wentBack;
};

TEST(GraphPositionTrack, CountsThePositionsThatWentByBetweenCycles) {
    const Cycle cycles[] = {
        {7, 48000, 1000, 256, 0, false, false},  // the first cycle only sets the track
        {7, 48000, 1256, 256, 0, false, false},  // on time
        {7, 48000, 2024, 256, 2, false, false},  // two cycles went by
        {7, 48000, 2300, 256, 1, false, false},  // part of one: still a cycle we did not run
        {7, 48000, 2556, 512, 0, false, false},  // a new quantum begins where the last cycle ended
        {7, 48000, 3068, 512, 0, false, false},
        {7, 48000, 3068, 512, 0, false, true},  // woken late: the same position twice
        {7, 48000, 3068, 512, 0, false, true},
        {7, 48000, 3580, 512, 0, false, false},
        {9, 48000, 9000, 512, 0, true, false},  // another driver: its positions start afresh
        {9, 44100, 9512, 441, 0, true, false},  // another rate too
        {9, 44100, 9953, 441, 0, false, false},
    };
    GraphPositionTrack track;
    int i = 0;
    for (const Cycle& c : cycles) {
        const GraphPositionTrack::Step step = track.follow(c.clock, c.rate, c.position, c.duration);
        EXPECT_EQ(step.skipped, c.skipped) << "cycle " << i;
        EXPECT_EQ(step.newClock, c.newClock) << "cycle " << i;
        EXPECT_EQ(step.wentBack, c.wentBack) << "cycle " << i;
        ++i;
    }
}

}  // namespace
}  // namespace wexlo::hal
