#pragma once

#include <cstdint>

namespace wexlo::hal {

// One client's cycles on the graph's positions: each cycle should begin where its previous one
// ended, and the positions in between went by without the client (an xrun, as the client sees it).
// A client woken late can read the position of the cycle after its own, so the next cycle reads
// the same one again (or one before it): that cycle went back. Realtime-safe.
class GraphPositionTrack {
public:
    struct Step {
        uint64_t skipped = 0;   // positions that went by, in cycles of the previous length
        bool newClock = false;  // another driver or rate: the positions start afresh
        bool wentBack = false;  // began before the previous cycle ended, on the same clock
    };

    Step follow(uint32_t clockID, uint32_t rate, uint64_t position, uint64_t duration) noexcept {
        Step step;
        if (lastDuration_ != 0) {
            step.newClock = clockID != clockID_ || rate != rate_;
            step.wentBack = !step.newClock && position < next_;
            if (!step.newClock && !step.wentBack) step.skipped = (position - next_ + lastDuration_ - 1) / lastDuration_;
        }
        clockID_ = clockID;
        rate_ = rate;
        lastDuration_ = duration;
        next_ = position + duration;
        return step;
    }

private:
    uint32_t clockID_ = 0;
    uint32_t rate_ = 0;
    uint64_t lastDuration_ = 0;  // 0: no cycle yet
    uint64_t next_ = 0;
};

}  // namespace wexlo::hal
