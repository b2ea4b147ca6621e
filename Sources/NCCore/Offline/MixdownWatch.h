#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace wexlo {

// Notices a mix to mono that cancels its channels (one channel's polarity inverted, say), which
// would otherwise come out as near silence without a word.
class MixdownWatch {
public:
    // Mixes this far below the quietest channel, in energy, count as cancelled (30 dB).
    static constexpr double cancelledRatio = 1e-3;
    // Channels quieter than this (-90 dBFS) are silence, not cancellation.
    static constexpr double audibleEnergy = 1e-9;

    explicit MixdownWatch(int64_t channels);
    void add(const float* interleaved, int64_t frames, const float* mono);
    // One line for standard error, or nothing.
    std::optional<std::string> warning() const;

private:
    std::vector<double> channelEnergy_;
    double mixEnergy_ = 0.0;
    int64_t frames_ = 0;
};

}  // namespace wexlo
