#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>

#include "AudioHAL/AudioObject.h"
#include "AudioHAL/PropertyAccess.h"
#include "AudioHAL/Selectors.h"
#include "AudioHAL/Simulated/SimulatedScene.h"
#include "IOProbes.h"

namespace wexlo::hal {
namespace {

using namespace std::chrono_literals;

std::vector<float> pull(InputSource& source, uint32_t frames, double rate, uint32_t channels = 1,
                        uint32_t channel = 0) {
    std::vector<std::vector<float>> buffers(channels, std::vector<float>(frames));
    std::vector<float*> pointers;
    for (auto& buffer : buffers) {
        pointers.push_back(buffer.data());
    }
    source.render(pointers.data(), channels, frames, rate);
    return buffers[channel];
}

TEST(InputSources, ToneKeepsItsPhaseAcrossCycles) {
    auto tone = makeToneSource(1000.0, 0.5f);
    std::vector<float> samples;
    for (int cycle = 0; cycle < 10; ++cycle) {
        auto block = pull(*tone, 480, 48000.0);
        samples.insert(samples.end(), block.begin(), block.end());
    }
    for (size_t i = 0; i < samples.size(); ++i) {
        ASSERT_NEAR(samples[i], 0.5 * std::sin(2.0 * M_PI * 1000.0 * static_cast<double>(i) / 48000.0), 1e-4) << i;
    }
}

TEST(InputSources, NoiseIsBoundedAndReproducible) {
    auto first = pull(*makeNoiseSource(0.1f, 42), 4800, 48000.0);
    auto second = pull(*makeNoiseSource(0.1f, 42), 4800, 48000.0);
    auto other = pull(*makeNoiseSource(0.1f, 43), 4800, 48000.0);
    EXPECT_EQ(first, second);
    EXPECT_NE(first, other);
    double energy = 0.0;
    for (float sample : first) {
        ASSERT_LE(std::fabs(sample), 0.1f);
        energy += sample * sample;
    }
    EXPECT_NEAR(energy / first.size(), 0.01 / 3.0, 0.001);  // uniform noise: amplitude² / 3
}

TEST(InputSources, BufferPlaysOnceOrLoopsAndFillsEveryChannel) {
    auto once = makeBufferSource({{1, 2, 3}}, false);
    EXPECT_EQ(pull(*once, 5, 48000.0, 2, 1), (std::vector<float>{1, 2, 3, 0, 0}));
    auto looping = makeBufferSource({{1, 2, 3}}, true);
    EXPECT_EQ(pull(*looping, 7, 48000.0), (std::vector<float>{1, 2, 3, 1, 2, 3, 1}));
}

TEST(OutputSinks, MemoryCaptureStopsAtItsCapacity) {
    MemoryCaptureSink sink(1, 4);
    const float block[3] = {1, 2, 3};
    const float* channels[1] = {block};
    sink.consume(channels, 1, 3, 48000.0);
    sink.consume(channels, 1, 3, 48000.0);
    EXPECT_EQ(sink.channel(0), (std::vector<float>{1, 2, 3, 1}));
    EXPECT_EQ(sink.framesDropped(), 2u);
}

class SceneTest : public ::testing::Test {
protected:
    void SetUp() override {
        directory = std::filesystem::temp_directory_path() /
                    ("wexlo-scene-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "-" +
                     ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(directory);
    }
    void TearDown() override { std::filesystem::remove_all(directory); }

    std::string write(const std::string& name, const std::string& text) {
        const auto path = directory / name;
        std::ofstream(path) << text;
        return path.string();
    }

    std::filesystem::path directory;
};

TEST_F(SceneTest, SetsUpDevicesSourcesSinksAndDefaults) {
    // A WAV sink writes the file that the next scene plays back.
    {
        WavFileSink sink((directory / "voice.wav").string(), 1, 100);
        const auto ramp = testing::ramp(100);
        const float* channels[1] = {ramp.data()};
        sink.consume(channels, 1, 100, 48000.0);
    }
    const auto path = write("scene.json", R"({
        "clocking": "manual",
        "driver": { "installed": true, "visible": false, "sampleRate": 44100 },
        "devices": [
            { "uid": "mic", "name": "Studio Mic", "inputChannels": 1, "sampleRate": 48000,
              "source": { "type": "wav", "path": "voice.wav", "loop": false } },
            { "uid": "phones", "name": "Phones", "outputChannels": 2, "bufferFrames": 256,
              "sink": { "type": "memory", "seconds": 1 } }
        ],
        "defaultInput": "mic",
        "defaultOutput": "phones"
    })");

    auto system = loadSimulatedScene(path);
    ASSERT_EQ(system->clocking(), SimulatedAudioSystem::Clocking::manual);
    ScopedBackend installed(system);
    EXPECT_TRUE(system->driverInstalled());
    EXPECT_EQ(system->deviceID("WexloMic_UID"), kUnknownObject);  // hidden by the scene
    double rate = 0;
    ASSERT_EQ(getPropertyValue(system->deviceID("WexloAppIO_UID"), {kPropertyNominalSampleRate}, rate), kNoError);
    EXPECT_EQ(rate, 44100.0);
    ObjectID defaultOutput = 0;
    ASSERT_EQ(getPropertyValue(kSystemObject, {kPropertyDefaultOutputDevice}, defaultOutput), kNoError);
    EXPECT_EQ(defaultOutput, system->deviceID("phones"));
    uint32_t frames = 0;
    ASSERT_EQ(getPropertyValue(defaultOutput, {kPropertyBufferFrameSize}, frames), kNoError);
    EXPECT_EQ(frames, 256u);
    EXPECT_NE(std::dynamic_pointer_cast<MemoryCaptureSink>(system->outputSink("phones")), nullptr);

    testing::CaptureProbe probe(system, 480);
    ASSERT_EQ(probe.configure(system->deviceID("mic")), kNoError);
    ASSERT_EQ(probe.unit->start(), kNoError);
    system->runCycles("mic");
    auto expected = testing::ramp(100);
    expected.resize(480, 0.0f);
    EXPECT_EQ(probe.recorded(), expected);
}

// A recording keeps its own rate on a device that runs at another: a 24 kHz file lasts as long
// on a 48 kHz device, every other frame falling between two recorded samples.
TEST_F(SceneTest, WavSourcePlaysAtTheFileRate) {
    const auto path = (directory / "slow.wav").string();
    const auto recorded = testing::ramp(100, 1.0f / 128.0f);
    {
        WavFileSink sink(path, 1, 100);
        const float* channels[1] = {recorded.data()};
        sink.consume(channels, 1, 100, 24000.0);
    }
    auto source = makeWavFileSource(path, false);
    const auto played = pull(*source, 250, 48000.0);
    for (size_t k = 0; k < 99; ++k) {
        ASSERT_FLOAT_EQ(played[2 * k], recorded[k]) << k;
        ASSERT_FLOAT_EQ(played[2 * k + 1], (recorded[k] + recorded[k + 1]) / 2) << k;
    }
    EXPECT_EQ(played[198], recorded[99]);
    EXPECT_EQ(std::vector<float>(played.begin() + 200, played.end()), std::vector<float>(50, 0.0f));

    // At the file's own rate it plays sample for sample.
    auto same = makeWavFileSource(path, true);
    auto exact = pull(*same, 150, 24000.0);
    EXPECT_EQ(std::vector<float>(exact.begin(), exact.begin() + 100), recorded);
    EXPECT_EQ(std::vector<float>(exact.begin() + 100, exact.end()),
              std::vector<float>(recorded.begin(), recorded.begin() + 50));
}

TEST_F(SceneTest, ProblemsAreNamed) {
    struct Case {
        const char* json;
        const char* message;
    };
    const Case cases[] = {
        {"{", "scene is not valid JSON"},
        {R"({"clocking": "sometimes"})", "clocking must be"},
        {R"({"devices": [{"uid": "x", "name": "X"}]})", "device \"x\": simulated device x has no channels"},
        {R"({"devices": [{"uid": "x", "outputChannels": 1, "source": {"type": "tone"}}]})",
         "device \"x\": a source needs input channels"},
        {R"({"devices": [{"uid": "x", "inputChannels": 1, "source": {"type": "wav", "path": "missing.wav"}}]})",
         "device \"x\": cannot open"},
        {R"({"devices": [{"uid": "x", "inputChannels": "one"}]})", "\"inputChannels\" has the wrong type"},
        {R"({"devices": [{"uid": "x", "inputChannels": -1}]})", "\"inputChannels\" must be a whole number"},
        {R"({"devices": [{"uid": "x", "inputChannels": 1.5}]})", "\"inputChannels\" must be a whole number"},
        {R"({"devices": [{"uid": "x", "outputChannels": 100000}]})", "simulated device x has too many channels"},
        {R"({"driver": {"bufferFrames": -480}})", "\"bufferFrames\" must be a whole number"},
        {R"({"defaultOutput": "nobody"})", "defaultOutput: no device \"nobody\""},
    };
    for (const Case& c : cases) {
        try {
            loadSimulatedScene(write("bad.json", c.json));
            ADD_FAILURE() << "accepted " << c.json;
        } catch (const SceneError& error) {
            EXPECT_NE(std::string(error.what()).find(c.message), std::string::npos) << error.what();
        }
    }
}

}  // namespace
}  // namespace wexlo::hal
