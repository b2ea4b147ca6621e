#include "NCCore/Realtime/LevelMeter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "NCCore/Realtime/RenderLoop.h"

namespace wexlo {
namespace {

std::vector<FrameLevelRecord> readAll(const LevelMeter& meter, uint64_t& cursor) {
    std::vector<FrameLevelRecord> frames;
    cursor = meter.readSince(cursor, [&](const FrameLevelRecord& f) { frames.push_back(f); });
    return frames;
}

TEST(FrameLevel, MeasuresRmsAndPeak) {
    struct Case {
        const char* name;
        std::vector<float> samples;
        float rms;
        float peak;
    };
    std::vector<float> sine(480);
    for (size_t i = 0; i < sine.size(); ++i) sine[i] = 0.5f * std::sin(2.0f * float(M_PI) * 10.0f * float(i) / 480.0f);
    std::vector<float> lastOnly(13, 0.0f);
    lastOnly.back() = -0.75f;  // past the vector lanes, negative
    const std::vector<Case> cases = {
        {"empty", {}, 0.0f, 0.0f},
        {"silence", std::vector<float>(480, 0.0f), 0.0f, 0.0f},
        {"constant negative", std::vector<float>(480, -0.25f), 0.25f, 0.25f},
        {"full-scale sine", sine, 0.5f / std::sqrt(2.0f), 0.5f},
        {"one sample in the tail", lastOnly, 0.75f / std::sqrt(13.0f), 0.75f},
        {"single sample", {0.125f}, 0.125f, 0.125f},
    };
    for (const Case& c : cases) {
        const FrameLevel level = FrameLevel::measure(c.samples.data(), static_cast<int64_t>(c.samples.size()));
        EXPECT_NEAR(level.rms, c.rms, 1e-5f) << c.name;
        EXPECT_FLOAT_EQ(level.peak, c.peak) << c.name;
    }
}

TEST(LevelMeter, HandsEachFrameOnceInOrderWithTheEnginesVerdict) {
    std::atomic<float> probability{0.9f};
    LevelMeter meter(SpeechDecision{&probability, 0.5f});
    uint64_t cursor = 0;
    EXPECT_TRUE(readAll(meter, cursor).empty());

    meter.record({0.5f, 0.9f}, {0.4f, 0.8f}, true);
    probability = 0.1f;
    meter.record({0.1f, 0.2f}, {0.01f, 0.02f}, true);
    meter.record({0.1f, 0.2f}, {0.1f, 0.2f}, false);  // bypassed: no verdict
    probability = std::nanf("");
    meter.record({0.1f, 0.2f}, {0.1f, 0.2f}, true);

    const std::vector<FrameLevelRecord> frames = readAll(meter, cursor);
    ASSERT_EQ(frames.size(), 4u);
    EXPECT_EQ(cursor, 4u);
    EXPECT_FLOAT_EQ(frames[0].before.rms, 0.5f);
    EXPECT_FLOAT_EQ(frames[0].before.peak, 0.9f);
    EXPECT_FLOAT_EQ(frames[0].after.rms, 0.4f);
    EXPECT_FLOAT_EQ(frames[0].after.peak, 0.8f);
    EXPECT_EQ(frames[0].verdict, FrameLevelRecord::Verdict::speech);
    EXPECT_EQ(frames[1].verdict, FrameLevelRecord::Verdict::noise);
    EXPECT_EQ(frames[2].verdict, FrameLevelRecord::Verdict::unknown);
    EXPECT_EQ(frames[3].verdict, FrameLevelRecord::Verdict::unknown) << "a NaN verdict says nothing";
    EXPECT_TRUE(readAll(meter, cursor).empty()) << "nothing twice";

    LevelMeter withoutVerdict;
    withoutVerdict.record({0.1f, 0.1f}, {0.1f, 0.1f}, true);
    uint64_t other = 0;
    EXPECT_EQ(readAll(withoutVerdict, other).at(0).verdict, FrameLevelRecord::Verdict::unknown);
}

TEST(LevelMeter, AReaderFarBehindGetsOnlyTheNewestFramesAndAForeignCursorIsClamped) {
    LevelMeter meter;
    const uint64_t total = LevelMeter::capacity * 3 + 7;
    for (uint64_t i = 0; i < total; ++i) meter.record({float(i), float(i)}, {float(i), float(i)}, false);
    uint64_t cursor = 0;
    const std::vector<FrameLevelRecord> frames = readAll(meter, cursor);
    EXPECT_EQ(cursor, total);
    ASSERT_EQ(frames.size(), LevelMeter::capacity - 1);
    EXPECT_FLOAT_EQ(frames.front().before.rms, float(total - LevelMeter::capacity + 1));
    EXPECT_FLOAT_EQ(frames.back().before.rms, float(total - 1));

    uint64_t foreign = total + 1000;
    EXPECT_TRUE(readAll(meter, foreign).empty());
    EXPECT_EQ(foreign, total);
}

TEST(LevelMeter, PairsEachOutputWithTheInputItCameFromAcrossTheEnginesDelay) {
    struct Case {
        int64_t latencySamples;
        int lag;  // frames the verdict trails its input
        uint64_t delayFrames;
    };
    for (const Case c : {Case{0, 0, 0}, Case{480, 0, 1}, Case{700, 0, 1}, Case{730, 0, 2}, Case{960, 0, 2},
                         Case{480 * 40, 0, 15}, Case{1440, 1, 3}, Case{1440, 3, 3}, Case{480, 4, 1}}) {
        std::atomic<float> verdict{0.0f};
        LevelMeter meter(SpeechDecision{&verdict, 0.5f, c.lag}, c.latencySamples);
        const int lag = std::min<int>(c.lag, int(c.delayFrames));  // a verdict later than the output is cut short
        // Input n has level n; the engine hands out input n - delay as its output n, and its
        // verdict on input n - lag: noise for even inputs.
        for (uint64_t n = 0; n < 40; ++n) {
            verdict = (n < uint64_t(lag) || (n - uint64_t(lag)) % 2 == 0) ? 0.0f : 1.0f;
            const float out = n >= c.delayFrames ? float(n - c.delayFrames) : -1.0f;
            meter.record({float(n), float(n)}, {out, out}, true);
        }
        uint64_t cursor = 0;
        const std::vector<FrameLevelRecord> frames = readAll(meter, cursor);
        ASSERT_EQ(frames.size(), 40 - c.delayFrames) << c.latencySamples << ": the start-up frames are left out";
        for (const FrameLevelRecord& f : frames) {
            ASSERT_EQ(f.before.rms, f.after.rms) << c.latencySamples;
            if (c.lag > int(c.delayFrames)) continue;
            EXPECT_EQ(f.verdict,
                      int(f.before.rms) % 2 == 0 ? FrameLevelRecord::Verdict::noise : FrameLevelRecord::Verdict::speech)
                << "the verdict stays with its input; delay " << c.delayFrames << " lag " << c.lag;
        }
    }

    // Bypassed frames pass without the delay, so they read equal at once.
    LevelMeter delayed({}, 960);
    delayed.record({0.5f, 0.5f}, {0.0f, 0.0f}, true);
    delayed.record({0.25f, 0.25f}, {0.0f, 0.0f}, false);
    uint64_t cursor = 0;
    const std::vector<FrameLevelRecord> frames = readAll(delayed, cursor);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_FLOAT_EQ(frames[0].before.rms, 0.25f);
    EXPECT_FLOAT_EQ(frames[0].after.rms, 0.25f);
}

// Halves each frame and leaves a verdict: noise below 0.5 on a frame of quiet input.
struct HalvingEngine {
    std::atomic<float> verdict{1.0f};
    static void process(void* state, float* samples, int32_t count) {
        auto* self = static_cast<HalvingEngine*>(state);
        float peak = 0.0f;
        for (int32_t i = 0; i < count; ++i) {
            peak = std::max(peak, std::fabs(samples[i]));
            samples[i] *= 0.5f;
        }
        self->verdict.store(peak < 0.1f ? 0.0f : 1.0f, std::memory_order_relaxed);
    }
};

TEST(LevelMeter, TheRenderLoopRecordsWhatTheEngineGetsAndGivesAndBypassReadsEqual) {
    auto ring = std::make_shared<SPSCRingBuffer>(8192);
    auto stats = std::make_shared<PipelineStats>();
    auto bypass = std::make_shared<BypassFlag>();
    HalvingEngine engine;
    auto meter = std::make_shared<LevelMeter>(SpeechDecision{&engine.verdict, 0.5f});
    RenderLoop loop(ring, RTProcessor{&engine, &HalvingEngine::process}, stats, std::make_shared<PrimingTarget>(480),
                    bypass, meter);
    std::vector<float> out(480);
    float* channels[] = {out.data()};
    const auto play = [&](float value) {
        const std::vector<float> frame(480, value);
        ASSERT_TRUE(ring->write(frame.data(), 480));
        loop.render(channels, 1, 480);
    };
    play(0.4f);
    play(-0.05f);
    bypass->setBypassed(true);
    play(0.4f);

    uint64_t cursor = 0;
    const std::vector<FrameLevelRecord> frames = readAll(*meter, cursor);
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_FLOAT_EQ(frames[0].before.rms, 0.4f);
    EXPECT_FLOAT_EQ(frames[0].after.rms, 0.2f);
    EXPECT_FLOAT_EQ(frames[0].after.peak, 0.2f);
    EXPECT_EQ(frames[0].verdict, FrameLevelRecord::Verdict::speech);
    EXPECT_FLOAT_EQ(frames[1].before.peak, 0.05f);
    EXPECT_FLOAT_EQ(frames[1].after.peak, 0.025f);
    EXPECT_EQ(frames[1].verdict, FrameLevelRecord::Verdict::noise);
    EXPECT_FLOAT_EQ(frames[2].before.rms, 0.4f);
    EXPECT_FLOAT_EQ(frames[2].after.rms, 0.4f);
    EXPECT_EQ(frames[2].verdict, FrameLevelRecord::Verdict::unknown);
}

TEST(LevelMeter, TheEngineMeasuresSamplesOnlyAfterTheGuardRepairedThem) {
    auto ring = std::make_shared<SPSCRingBuffer>(8192);
    HalvingEngine engine;
    auto meter = std::make_shared<LevelMeter>();
    RenderLoop loop(ring, RTProcessor{&engine, &HalvingEngine::process}, std::make_shared<PipelineStats>(),
                    std::make_shared<PrimingTarget>(480), std::make_shared<BypassFlag>(), meter);
    std::vector<float> frame(480, 0.0f);
    frame[3] = std::numeric_limits<float>::infinity();
    frame[7] = 0.5f;
    ASSERT_TRUE(ring->write(frame.data(), 480));
    std::vector<float> out(480);
    float* channels[] = {out.data()};
    loop.render(channels, 1, 480);
    uint64_t cursor = 0;
    const std::vector<FrameLevelRecord> frames = readAll(*meter, cursor);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_FLOAT_EQ(frames[0].before.peak, 0.5f);
    EXPECT_TRUE(std::isfinite(frames[0].before.rms));
}

}  // namespace
}  // namespace wexlo
