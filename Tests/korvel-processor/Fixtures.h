#pragma once

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <fstream>
#include <iterator>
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

// rms(a - ref) / rms(ref).
inline double relativeRms(const std::vector<float>& a, const std::vector<float>& ref) {
    double diff = 0.0, norm = 0.0;
    for (size_t i = 0; i < a.size() && i < ref.size(); ++i) {
        diff += (static_cast<double>(a[i]) - ref[i]) * (static_cast<double>(a[i]) - ref[i]);
        norm += static_cast<double>(ref[i]) * ref[i];
    }
    if (a.size() != ref.size() || norm == 0.0) return diff == 0.0 && a.size() == ref.size() ? 0.0 : INFINITY;
    return std::sqrt(diff / norm);
}
// The most half-precision weights may move a result from the full-precision one, as relativeRms.
inline constexpr double kHalfWeightsTolerance = 1e-3;
// The same for 8-bit weights on the small archive's random weights (what a trained model keeps of
// its quality is the SI-SDR check's business).
inline constexpr double kInt8WeightsTolerance = 1e-2;

// Samples of a 16-bit PCM mono WAV file, scaled to [-1, 1); empty when it is not one.
inline std::vector<float> readWav16Mono(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    auto u32 = [&](size_t at) {
        uint32_t v = 0;
        for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(bytes[at + static_cast<size_t>(i)]);
        return v;
    };
    if (bytes.size() < 12 || std::string(bytes.data(), 4) != "RIFF" || std::string(bytes.data() + 8, 4) != "WAVE")
        return {};
    bool pcm16Mono = false;
    for (size_t at = 12; at + 8 <= bytes.size();) {
        const std::string id(bytes.data() + at, 4);
        const size_t size = u32(at + 4), body = at + 8;
        if (body + size > bytes.size()) return {};
        if (id == "fmt " && size >= 16)
            pcm16Mono = (u32(body) & 0xffffu) == 1 && (u32(body) >> 16) == 1 && (u32(body + 12) >> 16) == 16;
        if (id == "data") {
            if (!pcm16Mono) return {};
            std::vector<float> x(size / 2);
            for (size_t i = 0; i < x.size(); ++i) {
                const auto lo = static_cast<uint8_t>(bytes[body + 2 * i]),
                           hi = static_cast<uint8_t>(bytes[body + 2 * i + 1]);
                x[i] = static_cast<float>(static_cast<int16_t>(static_cast<uint16_t>(lo | (hi << 8)))) / 32768.0f;
            }
            return x;
        }
        at = body + size + (size & 1);
    }
    return {};
}

struct HandleDeleter {
    void operator()(DFState* st) const { df_free(st); }
};

// A processor whose weights are stored as `precision` ("fp32", "fp16", "int8"): the library
// reads KORVEL_ONNX_WEIGHTS at creation, so it is set for that moment only.
inline std::unique_ptr<DFState, HandleDeleter> createWithWeights(const std::string& archive, const char* precision) {
    const char* outer = std::getenv("KORVEL_ONNX_WEIGHTS");
    const std::string saved = outer ? outer : "";
    setenv("KORVEL_ONNX_WEIGHTS", precision, 1);
    std::unique_ptr<DFState, HandleDeleter> st(df_create(archive.c_str(), 100.0f, nullptr));
    if (outer)
        setenv("KORVEL_ONNX_WEIGHTS", saved.c_str(), 1);
    else
        unsetenv("KORVEL_ONNX_WEIGHTS");
    return st;
}
