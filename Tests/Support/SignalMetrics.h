#pragma once

// Measuring helpers shared by the engine and offline suites (header only).
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "NCCore/Offline/SoundFile.h"

// The correlation search is the only heavy loop in these suites; keep it quick in Debug trees.
#if defined(__GNUC__) && !defined(__clang__)
#define WEXLO_TEST_HOT __attribute__((optimize("O2")))
#else
#define WEXLO_TEST_HOT
#endif

namespace wexlo::testing {

inline std::filesystem::path fixture(const std::string& name) {
    return std::filesystem::path(WEXLO_SOURCE_ROOT) / "Tests" / "fixtures" / "audio" / name;
}

// Every sample of channel 0.
inline std::vector<float> readChannel0(const std::filesystem::path& path) {
    SoundFile file = SoundFile::openForReading(path);
    std::vector<float> interleaved(static_cast<size_t>(file.frames() * file.channels()));
    const int64_t got = file.readFrames(interleaved.data(), file.frames());
    std::vector<float> mono(static_cast<size_t>(got));
    for (int64_t i = 0; i < got; ++i)
        mono[static_cast<size_t>(i)] = interleaved[static_cast<size_t>(i * file.channels())];
    return mono;
}

// Scale-invariant signal-to-distortion ratio of `estimate` against `reference`, in dB.
inline double siSdr(const std::vector<float>& estimate, const std::vector<float>& reference) {
    const size_t n = std::min(estimate.size(), reference.size());
    double dot = 0, refEnergy = 0;
    for (size_t i = 0; i < n; ++i) {
        dot += double(estimate[i]) * reference[i];
        refEnergy += double(reference[i]) * reference[i];
    }
    const double alpha = dot / refEnergy;
    double target = 0, error = 0;
    for (size_t i = 0; i < n; ++i) {
        const double t = alpha * reference[i];
        const double e = estimate[i] - t;
        target += t * t;
        error += e * e;
    }
    return 10.0 * std::log10(target / error);
}

// The lag (in samples, -maxLag ... maxLag) at which `delayed` best matches `reference`:
// positive when `delayed` lags behind.
WEXLO_TEST_HOT inline int64_t crossCorrelationPeak(const std::vector<float>& delayed,
                                                   const std::vector<float>& reference, int64_t maxLag) {
    const int64_t n = static_cast<int64_t>(std::min(delayed.size(), reference.size()));
    int64_t best = 0;
    double bestValue = -1e300;
    for (int64_t lag = -maxLag; lag <= maxLag; ++lag) {
        double sum = 0;
        for (int64_t i = std::max<int64_t>(0, -lag); i < n && i + lag < n; ++i) {
            sum += double(delayed[static_cast<size_t>(i + lag)]) * reference[static_cast<size_t>(i)];
        }
        if (sum > bestValue) {
            bestValue = sum;
            best = lag;
        }
    }
    return best;
}

}  // namespace wexlo::testing
