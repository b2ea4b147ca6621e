#include <gtest/gtest.h>

#include <memory>
#include <numeric>
#include <unordered_set>
#include <vector>

#include "NCCore/Audio/RTProcessor.h"
#include "NCCore/Engines/EngineKind.h"
#include "NCCore/Engines/EngineNotBuiltInError.h"
#include "NCCore/Engines/EngineRuntime.h"
#include "NCCore/Engines/PassthroughSuppressor.h"

namespace wexlo {
namespace {

TEST(EngineKind, RawValuesRoundTripExactly) {
    ASSERT_EQ(allEngineKinds.size(), 3u);
    EXPECT_EQ(allEngineKinds[0], EngineKind::rnnoise);
    EXPECT_EQ(allEngineKinds[1], EngineKind::dfn3);
    EXPECT_EQ(allEngineKinds[2], EngineKind::passthrough);
    for (EngineKind kind : allEngineKinds) EXPECT_EQ(engineKindFromRawValue(rawValue(kind)), kind);
    EXPECT_EQ(rawValue(EngineKind::dfn3), "dfn3");
    for (const char* bad : {"DFN3", "Passthrough", "rnnoise ", "", "dfn"}) {
        EXPECT_FALSE(engineKindFromRawValue(bad).has_value()) << bad;
    }
    std::unordered_set<EngineKind> kinds(allEngineKinds.begin(), allEngineKinds.end());
    EXPECT_EQ(kinds.size(), 3u);
}

TEST(PassthroughSuppressor, LeavesFramesUnchanged) {
    PassthroughSuppressor engine;
    EXPECT_EQ(engine.name(), "passthrough");
    EXPECT_EQ(engine.latencySamples(), 0);
    std::vector<float> frame(480);
    std::iota(frame.begin(), frame.end(), -240.0f);
    const auto original = frame;
    engine.process(frame.data(), 480);
    EXPECT_EQ(frame, original);

    const RTProcessor rt = engine.rtProcessor();
    EXPECT_EQ(rt.state, nullptr);
    ASSERT_NE(rt.processFunction, nullptr);
    rt.process(frame.data(), 480);
    EXPECT_EQ(frame, original);
}

TEST(PassthroughSuppressorDeath, WrongFrameCountStops) {
    PassthroughSuppressor engine;
    std::vector<float> frame(512);
    EXPECT_DEATH(engine.process(frame.data(), 479), "480-sample frames");
    EXPECT_DEATH(engine.process(frame.data(), 512), "480-sample frames");
}

TEST(RTProcessorDeath, CountBeyond32BitsStops) {
    const RTProcessor rt{nullptr, [](void*, float*, int32_t) {}};
    float sample = 0.0f;
    EXPECT_DEATH(rt.process(&sample, int64_t{1} << 32), "32 bits");
}

TEST(EngineRuntime, FrameSuppressorViewsEitherCase) {
    auto realtimeEngine = std::make_shared<PassthroughSuppressor>();
    const auto realtime = EngineRuntime::realtime(realtimeEngine);
    EXPECT_TRUE(realtime.isRealtime());
    EXPECT_EQ(realtime.frameSuppressor().get(), realtimeEngine.get());
    EXPECT_EQ(realtime.threadedEngine(), nullptr);

    auto threadedEngine = std::make_shared<PassthroughSuppressor>();
    const auto threaded = EngineRuntime::threaded(threadedEngine);
    EXPECT_TRUE(threaded.isThreaded());
    EXPECT_EQ(threaded.frameSuppressor().get(), threadedEngine.get());
    EXPECT_EQ(threaded.realtimeEngine(), nullptr);
}

TEST(EngineNotBuiltInError, DescriptionNamesTheEngine) {
    const EngineNotBuiltInError error(EngineKind::dfn3);
    EXPECT_EQ(error.engine, EngineKind::dfn3);
    EXPECT_STREQ(error.what(), "dfn3 is not built in. Run scripts/build_korvel.sh and rebuild.");
}

}  // namespace
}  // namespace wexlo
