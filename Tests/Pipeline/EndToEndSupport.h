#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "NCCore/Offline/SoundFile.h"
#include "NCCore/Pipeline/LatencyEstimate.h"
#include "NCCore/Pipeline/SendPipeline.h"

namespace wexlo::testing {

inline std::string audioFixture(const std::string& name) {
    return std::string(WEXLO_SOURCE_ROOT) + "/Tests/fixtures/audio/" + name;
}

// Channel 0 of a WAV file, at most `maximumFrames` frames.
inline std::vector<float> readMono(const std::string& path, int64_t maximumFrames = INT64_MAX) {
    SoundFile file = SoundFile::openForReading(path);
    const int64_t frames = std::min(file.frames(), maximumFrames);
    std::vector<float> interleaved(static_cast<size_t>(frames * file.channels()));
    const int64_t read = file.readFrames(interleaved.data(), frames);
    std::vector<float> mono(static_cast<size_t>(read));
    for (int64_t i = 0; i < read; ++i) {
        mono[static_cast<size_t>(i)] = interleaved[static_cast<size_t>(i * file.channels())];
    }
    return mono;
}

// The lag (0 ... maximumLag) at which `output` best matches `input`, by normalised
// cross-correlation over `window` samples of the input starting at `from`.
inline int64_t bestLag(const std::vector<float>& input, const std::vector<float>& output, int64_t maximumLag,
                       int64_t from = 0, int64_t window = 24000) {
    int64_t best = -1;
    double bestScore = -1e300;
    const int64_t end = std::min<int64_t>(from + window, static_cast<int64_t>(input.size()));
    for (int64_t lag = 0; lag <= maximumLag; ++lag) {
        double dot = 0.0;
        double energy = 1e-12;
        for (int64_t n = from; n < end && n + lag < static_cast<int64_t>(output.size()); ++n) {
            const double o = output[static_cast<size_t>(n + lag)];
            dot += static_cast<double>(input[static_cast<size_t>(n)]) * o;
            energy += o * o;
        }
        const double score = dot / std::sqrt(energy);
        if (score > bestScore) {
            bestScore = score;
            best = lag;
        }
    }
    return best;
}

// A 1 kHz tone at half scale, 48 kHz: what a meeting app plays into Wexlo Speaker.
inline std::vector<float> meetingTone(size_t frames) {
    std::vector<float> tone(frames);
    for (size_t i = 0; i < tone.size(); ++i) {
        tone[i] = 0.5f * static_cast<float>(std::sin(2.0 * M_PI * 1000.0 * static_cast<double>(i) / 48000.0));
    }
    return tone;
}

// High-passed white noise: differenced six times, so that below 4.8 kHz it is 60 dB down. The
// generated dfn3 models have random weights; their deep filter (up to 4.8 kHz in the full model)
// mixes neighbouring frames with random taps, which moves a cross-correlation peak by whole
// frames. Above that band only the band gains act, and those are real and positive, so the peak
// stays at the route's true delay.
inline std::vector<float> noiseAboveTheDeepFilterBand(size_t frames) {
    std::mt19937 random(11);
    std::normal_distribution<double> white(0.0, 1.0);
    std::vector<double> noise(frames + 6);
    for (double& sample : noise) {
        sample = white(random);
    }
    for (int pass = 0; pass < 6; ++pass) {
        for (size_t n = noise.size() - 1; n > 0; --n) {
            noise[n] -= noise[n - 1];
        }
    }
    // Each difference doubles the variance of white noise at most; six give at most 924 (binomial).
    const double scale = 0.1 / std::sqrt(924.0);
    std::vector<float> out(frames);
    for (size_t n = 0; n < frames; ++n) {
        out[n] = static_cast<float>(noise[n + 6] * scale);
    }
    return out;
}

// Energy of (a - b) over the overlap, with b delayed by `lag`.
inline double errorEnergy(const std::vector<float>& a, const std::vector<float>& b, int64_t lag, int64_t from,
                          int64_t count) {
    double sum = 0.0;
    for (int64_t n = from; n < from + count; ++n) {
        const double d = static_cast<double>(a[static_cast<size_t>(n)]) - b[static_cast<size_t>(n + lag)];
        sum += d * d;
    }
    return sum;
}

// With the pipeline's current priming target: read it after the run, when any re-priming that
// moved the delay has happened.
inline LatencyEstimate estimateOf(const Pipeline& pipeline) { return pipeline.latencyEstimate(); }

}  // namespace wexlo::testing
