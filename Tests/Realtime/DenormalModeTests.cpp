#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <thread>
#include <vector>

#include "NCCore/Audio/FrameSuppressor.h"
#include "NCCore/Offline/SoundFile.h"
#include "NCCore/Offline/WAVProcessor.h"
#include "NCCore/Realtime/ProcessingThread.h"
#include "NCCore/Realtime/RenderLoop.h"
#include "NCCore/Support/DenormalMode.h"
#include "ProcessingThreadTestSupport.h"

namespace wexlo {
namespace {

#if defined(__x86_64__) || defined(__i386__)

// Reads the mode of whichever thread runs it, and lets the denormal arithmetic show it too.
class ModeRecordingEngine final : public FrameSuppressor {
public:
    std::string name() const override { return "mode"; }
    int64_t latencySamples() const override { return 0; }
    void process(float*, int64_t) override {
        calls.fetch_add(1);
        if (!denormalsFlushedOnThisThread()) unflushedCalls.fetch_add(1);
    }
    std::atomic<int64_t> calls{0};
    std::atomic<int64_t> unflushedCalls{0};
};

bool denormalSurvives() {
    volatile float tiny = 1e-39f;  // below FLT_MIN
    volatile float product = tiny * 1.0f;
    return product != 0.0f;
}

TEST(DenormalMode, ScopedFlushTurnsDenormalsToZeroAndRestores) {
    ASSERT_FALSE(denormalsFlushedOnThisThread());
    ASSERT_TRUE(denormalSurvives());
    {
        const ScopedDenormalFlush flush;
        EXPECT_TRUE(denormalsFlushedOnThisThread());
        EXPECT_FALSE(denormalSurvives());
    }
    EXPECT_FALSE(denormalsFlushedOnThisThread());
    EXPECT_TRUE(denormalSurvives());
}

TEST(DenormalMode, TheModeBelongsToOneThread) {
    bool onThread = false, otherThread = true;
    std::thread([&] {
        flushDenormalsOnceOnThisThread();
        onThread = denormalsFlushedOnThisThread();
    }).join();
    std::thread([&] { otherThread = denormalsFlushedOnThisThread(); }).join();
    EXPECT_TRUE(onThread);
    EXPECT_FALSE(otherThread);
    EXPECT_FALSE(denormalsFlushedOnThisThread());
}

TEST(DenormalMode, EveryThreadThatRunsAnEngineFlushes) {
    // The processing thread.
    {
        testing::ThreadRig rig;
        auto engine = std::make_shared<ModeRecordingEngine>();
        ProcessingThread thread(engine, rig.raw, rig.processed, rig.stats, 3, rig.bypass, std::nullopt);
        thread.start();
        ASSERT_TRUE(rig.feedRaw(480 * 4));
        EXPECT_TRUE(testing::eventually([&] { return engine->calls.load() >= 4; }));
        thread.stopAndJoin();
        EXPECT_EQ(engine->unflushedCalls.load(), 0);
    }
    // A device thread rendering through an inline engine: set on its first callback.
    {
        ModeRecordingEngine engine;
        auto ring = std::make_shared<SPSCRingBuffer>(4800);
        auto stats = std::make_shared<PipelineStats>();
        auto bypass = std::make_shared<BypassFlag>();
        RenderLoop loop(ring,
                        RTProcessor{&engine, [](void* e, float* s,
                                                int32_t n) { static_cast<ModeRecordingEngine*>(e)->process(s, n); }},
                        stats, 1, bypass);
        std::thread device([&] {
            std::vector<float> block(960, 0.25f), out(960);
            float* channels[] = {out.data()};
            for (int i = 0; i < 3; ++i) {
                ring->write(block.data(), 960);
                loop.render(channels, 1, 960);
            }
        });
        device.join();
        EXPECT_GT(engine.calls.load(), 0);
        EXPECT_EQ(engine.unflushedCalls.load(), 0);
    }
    // The offline processor, on the caller's thread, which gets its own mode back.
    {
        const auto dir = std::filesystem::temp_directory_path() / ("wexlo-denormal-" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir);
        {
            SoundFile in = SoundFile::createFloat(dir / "in.wav", 48000, 1);
            std::vector<float> samples(4800, 0.1f);
            in.writeFrames(samples.data(), 4800);
        }
        ModeRecordingEngine engine;
        WAVProcessor::process(dir / "in.wav", dir / "out.wav", engine);
        std::filesystem::remove_all(dir);
        EXPECT_GT(engine.calls.load(), 0);
        EXPECT_EQ(engine.unflushedCalls.load(), 0);
        EXPECT_FALSE(denormalsFlushedOnThisThread());
    }
}

#else

TEST(DenormalMode, DoesNothingWithoutFlushModes) {
    flushDenormalsOnThisThread();
    EXPECT_FALSE(denormalsFlushedOnThisThread());
}

#endif

}  // namespace
}  // namespace wexlo
