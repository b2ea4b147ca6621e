#pragma once

#include <algorithm>
#include <cstdint>

namespace wexlo::hal {

// One client's cycles on the graph's positions: each cycle should begin where its previous one
// ended, and the positions in between went by without the client (an xrun, as the client sees it).
// Realtime-safe.
class GraphPositionTrack {
public:
    // The graph positions, in cycles of the previous length, skipped since the previous cycle.
    // The first cycle, a new clock (another driver or rate) and a position that went back start
    // afresh and count nothing; `restarted` then tells which of those it was after the first.
    uint64_t follow(uint32_t clockID, uint32_t rate, uint64_t position, uint64_t duration,
                    bool* restarted = nullptr) noexcept {
        const bool fresh = lastDuration_ == 0;
        const bool continues = !fresh && clockID == clockID_ && rate == rate_ && position >= next_;
        if (restarted != nullptr) *restarted = !fresh && !continues;
        const uint64_t skipped = continues ? (position - next_ + lastDuration_ - 1) / lastDuration_ : 0;
        clockID_ = clockID;
        rate_ = rate;
        lastDuration_ = duration;
        next_ = position + duration;
        return skipped;
    }

private:
    uint32_t clockID_ = 0;
    uint32_t rate_ = 0;
    uint64_t lastDuration_ = 0;
    uint64_t next_ = 0;
};

}  // namespace wexlo::hal
