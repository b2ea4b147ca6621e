// Every engine, in the path it takes in a live route, fed speech with NaN, infinities and huge
// values among it: the output stays finite, and it is exactly what the engine makes of the same
// speech with the repairs written in by hand, so no faulty sample ever reached engine state.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../Support/SignalMetrics.h"
#include "NCCore/Engines/DFN3Suppressor.h"
#include "NCCore/Engines/PassthroughSuppressor.h"
#include "NCCore/Engines/RNNoiseSuppressor.h"
#include "NCCore/Realtime/ProcessingThread.h"
#include "NCCore/Realtime/RenderLoop.h"

namespace wexlo {
namespace {

constexpr int64_t kFrame = 480;
constexpr size_t kFrames = 40;
const std::string kSmallModel = std::string(WEXLO_SOURCE_ROOT) + "/Tests/fixtures/korvel/dfn3_small.tar.gz";

struct RouteOutput {
    std::vector<float> samples;
    int64_t replaced = 0;
};

// The playback callback's path: one frame into the ring, one 480-sample callback out.
RouteOutput throughRenderLoop(NoiseSuppressor& engine, bool bypassed, const std::vector<float>& input) {
    auto ring = std::make_shared<SPSCRingBuffer>(4 * kFrame);
    auto stats = std::make_shared<PipelineStats>();
    auto bypass = std::make_shared<BypassFlag>();
    bypass->setBypassed(bypassed);
    RenderLoop loop(ring, engine.rtProcessor(), stats, 1, bypass);
    RouteOutput out;
    out.samples.resize(input.size());
    for (size_t at = 0; at < input.size(); at += kFrame) {
        EXPECT_TRUE(ring->write(input.data() + at, kFrame));
        float* channels[] = {out.samples.data() + at};
        loop.render(channels, 1, kFrame);
    }
    out.replaced = stats->snapshot().replacedSamples;
    return out;
}

// The processing thread's path, one frame in flight at a time.
RouteOutput throughProcessingThread(std::shared_ptr<FrameSuppressor> engine, bool bypassed,
                                    const std::vector<float>& input) {
    auto raw = std::make_shared<SPSCRingBuffer>(4 * kFrame);
    auto processed = std::make_shared<SPSCRingBuffer>(4 * kFrame);
    auto stats = std::make_shared<PipelineStats>();
    auto bypass = std::make_shared<BypassFlag>();
    bypass->setBypassed(bypassed);
    ProcessingThread thread(std::move(engine), raw, processed, stats, 3, bypass, std::nullopt);
    thread.start();
    RouteOutput out;
    out.samples.resize(input.size());
    for (size_t at = 0; at < input.size(); at += kFrame) {
        EXPECT_TRUE(raw->write(input.data() + at, kFrame));
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!processed->read(out.samples.data() + at, kFrame)) {
            if (std::chrono::steady_clock::now() > deadline) {
                ADD_FAILURE() << "frame at " << at << " never came back";
                break;
            }
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    }
    thread.stopAndJoin();
    out.replaced = stats->snapshot().replacedSamples;
    return out;
}

struct EngineCase {
    const char* name;
    // Runs the input through a fresh engine, so two runs start from the same state.
    std::function<RouteOutput(const std::vector<float>&)> run;
};

const std::vector<EngineCase>& engineCases() {
    static const std::vector<EngineCase> cases{
        {"rnnoise",
         [](const std::vector<float>& in) {
             RNNoiseSuppressor engine;
             return throughRenderLoop(engine, false, in);
         }},
        {"dfn3",
         [](const std::vector<float>& in) {
             return throughProcessingThread(std::make_shared<DFN3Suppressor>(kSmallModel, 100.0f), false, in);
         }},
        {"passthrough",
         [](const std::vector<float>& in) {
             PassthroughSuppressor engine;
             return throughRenderLoop(engine, false, in);
         }},
        {"rnnoise bypassed",
         [](const std::vector<float>& in) {
             RNNoiseSuppressor engine;
             return throughRenderLoop(engine, true, in);
         }},
        {"dfn3 bypassed",
         [](const std::vector<float>& in) {
             return throughProcessingThread(std::make_shared<DFN3Suppressor>(kSmallModel, 100.0f), true, in);
         }},
    };
    return cases;
}

TEST(EngineInputGuard, FaultySamplesNeverPoisonAnEngine) {
    std::vector<float> speech = testing::readChannel0(testing::fixture("demo_noisy.wav"));
    ASSERT_GE(speech.size(), 24000 + kFrames * kFrame);
    speech = std::vector<float>(speech.begin() + 24000, speech.begin() + 24000 + kFrames * kFrame);

    constexpr float nan = std::numeric_limits<float>::quiet_NaN();
    constexpr float inf = std::numeric_limits<float>::infinity();
    struct Fault {
        size_t at;
        float value;
        float repaired;
    };
    // Each kind at least twice: at a frame's first and last sample, mid-frame, in a run, and a
    // whole frame of NaN in the middle of speech.
    std::vector<Fault> faults{
        {0, nan, 0.0f},           {479, inf, 0.0f},          {480, -inf, 0.0f},
        {2 * 480 + 100, 1e30f, 16.0f}, {2 * 480 + 101, -1e30f, -16.0f}, {2 * 480 + 102, nan, 0.0f},
        {5 * 480 + 479, -1e30f, -16.0f}, {6 * 480, 1e30f, 16.0f}, {9 * 480 + 240, -inf, 0.0f},
        {11 * 480 + 7, inf, 0.0f},
    };
    for (size_t i = 0; i < kFrame; ++i) faults.push_back({15 * kFrame + i, nan, 0.0f});
    faults.push_back({kFrames * kFrame - 1, nan, 0.0f});

    std::vector<float> faulty = speech;
    std::vector<float> repaired = speech;
    for (const Fault& f : faults) {
        faulty[f.at] = f.value;
        repaired[f.at] = f.repaired;
    }

    for (const EngineCase& c : engineCases()) {
        SCOPED_TRACE(c.name);
        const RouteOutput got = c.run(faulty);
        const RouteOutput want = c.run(repaired);
        ASSERT_EQ(got.samples.size(), faulty.size());
        size_t firstNonFinite = got.samples.size();
        for (size_t i = 0; i < got.samples.size() && firstNonFinite == got.samples.size(); ++i) {
            if (!std::isfinite(got.samples[i])) firstNonFinite = i;
        }
        EXPECT_EQ(firstNonFinite, got.samples.size()) << "first non-finite output sample";
        EXPECT_EQ(got.samples, want.samples);
        EXPECT_EQ(got.replaced, static_cast<int64_t>(faults.size()) + want.replaced);
        double energy = 0.0;
        for (float s : want.samples) energy += static_cast<double>(s) * s;
        EXPECT_GT(energy, 0.0) << "the engine produced nothing to compare";
    }
}

}  // namespace
}  // namespace wexlo
