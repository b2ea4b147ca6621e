// The dfn3 engine on its processing thread, between the raw and processed rings, while another
// thread feeds audio, drains the output and reads the engine's lsnr.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <memory>
#include <random>
#include <thread>

#include "NCCore/Engines/DFN3Suppressor.h"
#include "NCCore/Realtime/ProcessingThread.h"

using namespace wexlo;

TEST(DFN3ProcessingThread, DenoisesFramesHandedOverByTheRings) {
    const std::string model = std::string(WEXLO_SOURCE_ROOT) + "/Tests/fixtures/korvel/designed/dfn3_identity.tar.gz";
    auto engine = std::make_shared<DFN3Suppressor>(model, 100.0f);
    auto raw = std::make_shared<SPSCRingBuffer>(48000);
    auto processed = std::make_shared<SPSCRingBuffer>(48000);
    auto stats = std::make_shared<PipelineStats>();
    auto bypass = std::make_shared<BypassFlag>();
    ProcessingThread thread(engine, raw, processed, stats, 3, bypass, std::nullopt);
    thread.start();

    std::mt19937 rng(4);
    std::uniform_real_distribution<float> dist(-0.3f, 0.3f);
    const size_t frames = 40;
    std::vector<float> x(480 * frames), y;
    for (float& v : x) v = dist(rng);
    std::vector<float> block(480);
    for (size_t f = 0; f < frames; ++f) {
        ASSERT_TRUE(raw->write(x.data() + f * 480, 480));
        // One frame in flight at a time, like a capture callback paced by the playback side.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!processed->read(block.data(), 480)) {
            ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "frame " << f << " never came back";
            std::this_thread::sleep_for(std::chrono::microseconds(200));
            (void)engine->lastLocalSNR();
        }
        y.insert(y.end(), block.begin(), block.end());
    }
    thread.stopAndJoin();

    EXPECT_EQ(engine->lastLocalSNR(), 10.0f);
    ASSERT_EQ(y.size(), x.size());
    for (size_t t = 0; t < y.size(); ++t) ASSERT_NEAR(y[t], t >= 1440 ? x[t - 1440] : 0.0f, 1e-4f) << t;
}
