#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "NCCore/Audio/FrameSuppressor.h"
#include "NCCore/Realtime/BypassFlag.h"
#include "NCCore/Realtime/PipelineStats.h"
#include "NCCore/Realtime/SPSCRingBuffer.h"

namespace wexlo::testing {

// Doubles each frame and counts calls, so processed audio is told apart from bypassed audio.
class DoublingSuppressor final : public FrameSuppressor {
public:
    std::string name() const override { return "doubler"; }
    int64_t latencySamples() const override { return 0; }
    void process(float* samples, int64_t frameCount) override {
        calls.fetch_add(1, std::memory_order_relaxed);
        if (frameCount != 480) badFrameCounts.fetch_add(1, std::memory_order_relaxed);
        for (int64_t i = 0; i < frameCount; ++i) samples[i] *= 2.0f;
    }
    std::atomic<int64_t> calls{0};
    std::atomic<int64_t> badFrameCounts{0};
};

struct ThreadRig {
    std::shared_ptr<DoublingSuppressor> engine = std::make_shared<DoublingSuppressor>();
    std::shared_ptr<SPSCRingBuffer> raw;
    std::shared_ptr<SPSCRingBuffer> processed;
    std::shared_ptr<PipelineStats> stats = std::make_shared<PipelineStats>();
    std::shared_ptr<BypassFlag> bypass = std::make_shared<BypassFlag>();
    float nextValue = 1.0f;

    explicit ThreadRig(int64_t rawCapacity = 16384, int64_t processedCapacity = 16384)
        : raw(std::make_shared<SPSCRingBuffer>(rawCapacity)),
          processed(std::make_shared<SPSCRingBuffer>(processedCapacity)) {}

    // Raw sample n, counting up from 1 so that order and doubling can be checked, is n / 4096:
    // exact in float, and within the range a real signal can have, so the guard in front of the
    // engine leaves it alone.
    static float rampSample(float n) { return n / 4096.0f; }

    bool feedRaw(int64_t count) {
        std::vector<float> block(static_cast<size_t>(count));
        for (int64_t i = 0; i < count; ++i) {
            block[static_cast<size_t>(i)] = rampSample(nextValue + static_cast<float>(i));
        }
        nextValue += static_cast<float>(count);
        return raw->write(block.data(), count);
    }
};

// Waits (bounded) for a condition the processing thread brings about.
inline bool eventually(const std::function<bool()>& condition,
                       std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return condition();
}

}  // namespace wexlo::testing
