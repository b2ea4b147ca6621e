#pragma once

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "korvel/deep_filter.h"

inline std::string korvelFixture(const std::string& relative) {
    return std::string(WEXLO_SOURCE_ROOT) + "/Tests/fixtures/korvel/" + relative;
}
inline std::string designedArchive(const std::string& name) { return korvelFixture("designed/" + name); }

// Deterministic broadband test signal, well inside +-1.
inline std::vector<float> noiseSignal(size_t samples, unsigned seed = 7, float amplitude = 0.3f) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> dist(-amplitude, amplitude);
    std::vector<float> x(samples);
    for (float& v : x) v = dist(rng);
    return x;
}

// Feeds the signal frame by frame (its length a multiple of the frame length).
inline std::vector<float> runFrames(DFState* st, const std::vector<float>& x, std::vector<float>* lsnr = nullptr) {
    const size_t hop = df_get_frame_length(st);
    std::vector<float> y(x.size()), in(hop);
    for (size_t at = 0; at + hop <= x.size(); at += hop) {
        in.assign(x.begin() + static_cast<std::ptrdiff_t>(at), x.begin() + static_cast<std::ptrdiff_t>(at + hop));
        float l = df_process_frame(st, in.data(), y.data() + at);
        if (lsnr) lsnr->push_back(l);
    }
    return y;
}

struct HandleDeleter {
    void operator()(DFState* st) const { df_free(st); }
};
