#include "NCCore/Offline/MixdownWatch.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace wexlo {

MixdownWatch::MixdownWatch(int64_t channels) : channelEnergy_(static_cast<size_t>(std::max<int64_t>(channels, 1))) {}

void MixdownWatch::add(const float* interleaved, int64_t frames, const float* mono) {
    const auto channels = static_cast<int64_t>(channelEnergy_.size());
    for (int64_t f = 0; f < frames; ++f) {
        for (int64_t c = 0; c < channels; ++c) {
            const double s = interleaved[f * channels + c];
            channelEnergy_[static_cast<size_t>(c)] += s * s;
        }
        mixEnergy_ += static_cast<double>(mono[f]) * mono[f];
    }
    frames_ += frames;
}

std::optional<std::string> MixdownWatch::warning() const {
    if (channelEnergy_.size() < 2) return std::nullopt;
    const double quietest = *std::min_element(channelEnergy_.begin(), channelEnergy_.end());
    if (frames_ == 0 || quietest / static_cast<double>(frames_) <= audibleEnergy ||
        mixEnergy_ >= cancelledRatio * quietest) {
        return std::nullopt;
    }
    const double belowDb = mixEnergy_ > 0.0 ? 10.0 * std::log10(quietest / mixEnergy_) : INFINITY;
    char text[200];
    if (std::isfinite(belowDb)) {
        std::snprintf(text, sizeof text,
                      "warning: the %zu channels cancel when mixed to mono: the mix is %.0f dB below the quietest "
                      "channel (is one channel's polarity inverted?)",
                      channelEnergy_.size(), belowDb);
    } else {
        std::snprintf(text, sizeof text,
                      "warning: the %zu channels cancel when mixed to mono: the mix is silent although no channel "
                      "is (is one channel's polarity inverted?)",
                      channelEnergy_.size());
    }
    return std::string(text);
}

}  // namespace wexlo
