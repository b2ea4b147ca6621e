#include <gtest/gtest.h>

#include "NCCore/Engines/EngineFactory.h"
#include "NCCore/Engines/EngineNotBuiltInError.h"

namespace wexlo {
namespace {

TEST(EngineFactory, BuildsTheRealtimeEngines) {
    for (EngineKind kind : {EngineKind::rnnoise, EngineKind::passthrough}) {
        SCOPED_TRACE(std::string(rawValue(kind)));
        EngineRuntime runtime = EngineFactory::make(kind, std::nullopt);
        ASSERT_TRUE(runtime.isRealtime());
        ASSERT_NE(runtime.realtimeEngine(), nullptr);
        EXPECT_EQ(runtime.frameSuppressor()->name(), rawValue(kind));
    }
    EXPECT_EQ(EngineFactory::make(EngineKind::rnnoise).frameSuppressor()->latencySamples(), 480);
    EXPECT_EQ(EngineFactory::make(EngineKind::passthrough).frameSuppressor()->latencySamples(), 0);
}

TEST(EngineFactory, EveryCallBuildsANewEngine) {
    EngineRuntime a = EngineFactory::make(EngineKind::rnnoise);
    EngineRuntime b = EngineFactory::make(EngineKind::rnnoise);
    EXPECT_NE(a.realtimeEngine(), b.realtimeEngine());
    EXPECT_NE(a.realtimeEngine()->rtProcessor().state, b.realtimeEngine()->rtProcessor().state);
}

TEST(EngineFactory, DeepFilterEngineIsNotBuiltInYet) {
    try {
        EngineFactory::make(EngineKind::dfn3, std::string("/nonexistent/model.tar.gz"));
        FAIL() << "dfn3 should not be available";
    } catch (const EngineNotBuiltInError& error) {
        EXPECT_EQ(error.engine, EngineKind::dfn3);
        EXPECT_STREQ(error.what(), "dfn3 is not built in. Run scripts/build_korvel.sh and rebuild.");
    }
}

}  // namespace
}  // namespace wexlo
