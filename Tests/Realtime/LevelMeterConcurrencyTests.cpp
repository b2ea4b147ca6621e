// The popup's reader polls a route's levels while the engine's thread records them.
#include "NCCore/Realtime/LevelMeter.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "NCCore/Realtime/ProcessingThread.h"

namespace wexlo {
namespace {

// Every field of frame n carries n, so a record mixed from two frames shows at once.
TEST(LevelMeterConcurrency, AReaderPollingWhileTheWriterRunsSeesWholeFramesInOrder) {
    LevelMeter meter;
    constexpr uint64_t kFrames = 200000;
    std::atomic<bool> done{false};
    std::thread writer([&] {
        for (uint64_t i = 1; i <= kFrames; ++i) {
            const float v = static_cast<float>(i);
            meter.record({v, v}, {v, v}, false);
            if (i % 64 == 0) std::this_thread::yield();  // keep both sides running for a while
        }
        done = true;
    });
    uint64_t cursor = 0;
    float last = 0.0f;
    uint64_t seen = 0;
    uint64_t torn = 0;
    uint64_t backwards = 0;
    const auto check = [&](const FrameLevelRecord& f) {
        if (f.before.peak != f.before.rms || f.after.rms != f.before.rms || f.after.peak != f.before.rms) ++torn;
        if (f.before.rms <= last) ++backwards;
        last = f.before.rms;
        // A slow reader: the writer laps it in the middle of a read, over slots it is about to take.
        if (++seen % 16 == 0) std::this_thread::sleep_for(std::chrono::microseconds(20));
    };
    while (!done.load()) cursor = meter.readSince(cursor, check);
    writer.join();
    cursor = meter.readSince(cursor, check);
    EXPECT_EQ(torn, 0u);
    EXPECT_EQ(backwards, 0u);
    EXPECT_EQ(cursor, kFrames);
    EXPECT_FLOAT_EQ(last, float(kFrames)) << "the last frame always arrives";
    EXPECT_GT(seen, 0u);
}

struct QuarterEngine final : FrameSuppressor {
    std::atomic<float> verdict{-1.0f};
    std::string name() const override { return "quarter"; }
    int64_t latencySamples() const override { return 0; }
    void process(float* samples, int64_t count) override {
        for (int64_t i = 0; i < count; ++i) samples[i] *= 0.25f;
        verdict.store(-1.0f, std::memory_order_relaxed);
    }
    SpeechDecision speechDecision() const override { return {&verdict, 0.0f}; }
};

TEST(LevelMeterConcurrency, TheProcessingThreadRecordsItsFramesWhileTheMainThreadReads) {
    auto engine = std::make_shared<QuarterEngine>();
    auto raw = std::make_shared<SPSCRingBuffer>(48000);
    auto processed = std::make_shared<SPSCRingBuffer>(48000);
    auto bypass = std::make_shared<BypassFlag>();
    auto wakeup = std::make_shared<FrameWakeup>();
    auto meter = std::make_shared<LevelMeter>(engine->speechDecision());
    ProcessingThread thread(engine, raw, processed, std::make_shared<PipelineStats>(),
                            std::make_shared<PrimingTarget>(1440), bypass, std::nullopt, wakeup, meter);
    thread.start();
    const std::vector<float> frame(480, 0.5f);
    std::vector<float> sink(480);
    std::vector<FrameLevelRecord> frames;
    uint64_t cursor = 0;
    for (int i = 0; i < 400; ++i) {
        if (i == 200) bypass->setBypassed(true);
        raw->write(frame.data(), 480);
        wakeup->wake();
        while (processed->availableToRead() >= 480) processed->read(sink.data(), 480);
        cursor = meter->readSince(cursor, [&](const FrameLevelRecord& f) { frames.push_back(f); });
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (raw->availableToRead() >= 480 && std::chrono::steady_clock::now() < deadline) {
        while (processed->availableToRead() >= 480) processed->read(sink.data(), 480);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    thread.stopAndJoin();
    meter->readSince(cursor, [&](const FrameLevelRecord& f) { frames.push_back(f); });
    ASSERT_FALSE(frames.empty());
    for (const FrameLevelRecord& f : frames) {
        ASSERT_FLOAT_EQ(f.before.rms, 0.5f);
        if (f.verdict == FrameLevelRecord::Verdict::noise) {
            EXPECT_FLOAT_EQ(f.after.rms, 0.125f);
        } else {
            EXPECT_EQ(f.verdict, FrameLevelRecord::Verdict::unknown);
            EXPECT_FLOAT_EQ(f.after.rms, 0.5f) << "bypassed frames read equal";
        }
    }
    EXPECT_EQ(frames.front().verdict, FrameLevelRecord::Verdict::noise);
    EXPECT_EQ(frames.back().verdict, FrameLevelRecord::Verdict::unknown);
}

}  // namespace
}  // namespace wexlo
