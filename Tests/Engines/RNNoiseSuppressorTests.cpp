// The adapter's own work, against a stand-in library: frame-size agreement, scaling,
// voice probability, ownership of the denoiser, and the realtime function's guards.
#include <gtest/gtest.h>

#include <vector>

#include "NCCore/Engines/RNNoiseSuppressor.h"

namespace wexlo {
namespace {

struct FakeLibrary {
    static inline int frameSize = 480;
    static inline bool failCreate = false;
    static inline int creates = 0;
    static inline int destroys = 0;
    static inline int processCalls = 0;
    static inline std::vector<float> seen;       // what the library received
    static inline float replaceWith = 16384.0f;  // what it hands back for every sample
    static inline float probability = 0.75f;
    static inline DenoiseState* const handle = reinterpret_cast<DenoiseState*>(0x1000);

    static void reset() {
        frameSize = 480;
        failCreate = false;
        creates = destroys = processCalls = 0;
        seen.clear();
        replaceWith = 16384.0f;
        probability = 0.75f;
    }

    static RNNoiseLibrary library() {
        return RNNoiseLibrary{[] { return frameSize; },
                              [](RNNModel* model) -> DenoiseState* {
                                  EXPECT_EQ(model, nullptr);
                                  ++creates;
                                  return failCreate ? nullptr : handle;
                              },
                              [](DenoiseState* state) {
                                  EXPECT_EQ(state, handle);
                                  ++destroys;
                              },
                              [](DenoiseState* state, float* out, const float* in) {
                                  EXPECT_EQ(state, handle);
                                  EXPECT_EQ(static_cast<const float*>(out), in)
                                      << "RNNoise works in place on the scratch frame";
                                  ++processCalls;
                                  seen.assign(in, in + 480);
                                  for (int i = 0; i < 480; ++i) out[i] = replaceWith;
                                  return probability;
                              }};
    }
};

class RNNoiseSuppressorTest : public ::testing::Test {
protected:
    void SetUp() override { FakeLibrary::reset(); }
};

TEST_F(RNNoiseSuppressorTest, UnexpectedFrameSizeNamesBothSizesAndCreatesNothing) {
    FakeLibrary::frameSize = 512;
    try {
        RNNoiseSuppressor suppressor(FakeLibrary::library());
        FAIL() << "construction should fail";
    } catch (const RNNoiseSuppressor::InitError& error) {
        EXPECT_EQ(error.kind(), RNNoiseSuppressor::InitError::Case::unexpectedFrameSize);
        EXPECT_EQ(error.reportedFrameSize(), 512);
        EXPECT_STREQ(error.what(), "rnnoise_get_frame_size() returned 512; this build expects 480");
    }
    EXPECT_EQ(FakeLibrary::creates, 0);
}

TEST_F(RNNoiseSuppressorTest, AllocationFailure) {
    FakeLibrary::failCreate = true;
    try {
        RNNoiseSuppressor suppressor(FakeLibrary::library());
        FAIL() << "construction should fail";
    } catch (const RNNoiseSuppressor::InitError& error) {
        EXPECT_EQ(error.kind(), RNNoiseSuppressor::InitError::Case::allocationFailed);
        EXPECT_STREQ(error.what(), "rnnoise_create() failed to allocate a DenoiseState");
    }
    EXPECT_EQ(FakeLibrary::destroys, 0);
}

TEST_F(RNNoiseSuppressorTest, DestroysTheDenoiserExactlyOnce) {
    {
        RNNoiseSuppressor suppressor(FakeLibrary::library());
        EXPECT_EQ(FakeLibrary::creates, 1);
        EXPECT_EQ(FakeLibrary::destroys, 0);
    }
    EXPECT_EQ(FakeLibrary::destroys, 1);
}

TEST_F(RNNoiseSuppressorTest, ScalesIntoAndOutOfTheSixteenBitRange) {
    RNNoiseSuppressor suppressor(FakeLibrary::library());
    std::vector<float> frame(480, 0.0f);
    frame[0] = 1.0f;
    frame[1] = -1.0f;
    frame[479] = 0.25f;
    for (bool realtime : {false, true}) {
        SCOPED_TRACE(realtime ? "realtime function" : "process");
        std::vector<float> samples = frame;
        if (realtime) {
            suppressor.rtProcessor().process(samples.data(), 480);
        } else {
            suppressor.process(samples.data(), 480);
        }
        ASSERT_EQ(FakeLibrary::seen.size(), 480u);
        EXPECT_EQ(FakeLibrary::seen[0], 32768.0f);
        EXPECT_EQ(FakeLibrary::seen[1], -32768.0f);
        EXPECT_EQ(FakeLibrary::seen[2], 0.0f);
        EXPECT_EQ(FakeLibrary::seen[479], 8192.0f);
        for (float s : samples) ASSERT_EQ(s, 0.5f);
        EXPECT_FLOAT_EQ(suppressor.lastVoiceProbability(), 0.75f);
    }
    EXPECT_EQ(FakeLibrary::processCalls, 2);
}

TEST_F(RNNoiseSuppressorTest, RealtimeFunctionIgnoresNullPointers) {
    RNNoiseSuppressor suppressor(FakeLibrary::library());
    std::vector<float> frame(480, 0.1f);
    suppressor.process(frame.data(), 480);
    ASSERT_FLOAT_EQ(suppressor.lastVoiceProbability(), 0.75f);

    FakeLibrary::probability = 0.1f;
    RTProcessor processor = suppressor.rtProcessor();
    processor.processFunction(processor.state, nullptr, 480);
    processor.processFunction(nullptr, frame.data(), 480);
    EXPECT_EQ(FakeLibrary::processCalls, 1);
    EXPECT_FLOAT_EQ(suppressor.lastVoiceProbability(), 0.75f);
    for (float s : frame) ASSERT_EQ(s, 0.5f) << "the null-state call must not touch the samples";
}

TEST_F(RNNoiseSuppressorTest, VoiceProbabilityStartsAtZero) {
    RNNoiseSuppressor suppressor(FakeLibrary::library());
    EXPECT_EQ(suppressor.lastVoiceProbability(), 0.0f);
}

using RNNoiseSuppressorDeathTest = RNNoiseSuppressorTest;

TEST_F(RNNoiseSuppressorDeathTest, WrongFrameCountStopsTheProcess) {
    RNNoiseSuppressor suppressor(FakeLibrary::library());
    std::vector<float> frame(512, 0.0f);
    EXPECT_DEATH(suppressor.process(frame.data(), 479), "exactly 480");
    EXPECT_DEATH(suppressor.rtProcessor().process(frame.data(), 512), "exactly 480");
}

}  // namespace
}  // namespace wexlo
