#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <vector>

#include "NCCore/Engines/PassthroughSuppressor.h"
#include "NCCore/Offline/AudioFileError.h"
#include "NCCore/Offline/OfflineDenoiser.h"
#include "NCCore/Offline/SoundFile.h"

namespace wexlo {
namespace {

namespace fs = std::filesystem;

class OfflineDenoiserTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("wexlo-offline-" + std::to_string(::getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }
    fs::path path(const std::string& name) const { return dir_ / name; }

    fs::path writeWav(const std::string& name, const std::vector<float>& interleaved, int channels, int rate) {
        SoundFile file = SoundFile::createFloat(path(name), rate, channels);
        file.writeFrames(interleaved.data(), static_cast<int64_t>(interleaved.size()) / channels);
        file.close();
        return path(name);
    }
    static std::vector<float> read(const fs::path& p, double& rate) {
        SoundFile file = SoundFile::openForReading(p);
        rate = file.sampleRate();
        std::vector<float> samples(static_cast<size_t>(file.frames() * file.channels()));
        file.readFrames(samples.data(), file.frames());
        return samples;
    }
    // Raw bytes of a hand-made RIFF file.
    fs::path writeBytes(const std::string& name, const std::string& bytes) {
        std::ofstream(path(name), std::ios::binary) << bytes;
        return path(name);
    }

    fs::path dir_;
};

// Two tones well inside every band here, fading in and out so the file's edges are quiet.
std::vector<float> tones(int rate, size_t n) {
    std::vector<float> v(n);
    for (size_t i = 0; i < n; ++i) {
        const double t = static_cast<double>(i) / rate;
        const double fade = std::sin(M_PI * static_cast<double>(i) / static_cast<double>(n - 1));
        v[i] = static_cast<float>(fade * (0.3 * std::sin(2 * M_PI * 440 * t) + 0.2 * std::sin(2 * M_PI * 2500 * t)));
    }
    return v;
}

TEST_F(OfflineDenoiserTest, OtherRatesComeBackAtTheirRateLengthAndAlignment) {
    for (const int rate : {8000, 16000, 22050, 44100, 96000}) {
        SCOPED_TRACE(rate);
        // An odd length, so neither conversion meets a whole number of blocks.
        const std::vector<float> in = tones(rate, static_cast<size_t>(rate) * 3 / 2 + 7);
        const fs::path input = writeWav("in.wav", in, 1, rate);
        PassthroughSuppressor engine;
        const auto result = OfflineDenoiser::process(input, path("out.wav"), engine);
        EXPECT_TRUE(result.converted());
        EXPECT_EQ(result.outputSamples, static_cast<int64_t>(in.size()));

        double outRate = 0;
        const std::vector<float> out = read(path("out.wav"), outRate);
        EXPECT_EQ(outRate, rate);
        ASSERT_EQ(out.size(), in.size());
        // A sample of misalignment leaves the 2.5 kHz tone at -10 dB or worse; aligned, only
        // the converters' ripple remains.
        double error = 0, signal = 0;
        for (size_t i = 0; i < in.size(); ++i) {
            error += (out[i] - in[i]) * (out[i] - in[i]);
            signal += in[i] * in[i];
        }
        EXPECT_LT(10 * std::log10(error / signal), -40.0);
    }
}

TEST_F(OfflineDenoiserTest, StereoAtAnotherRateIsMixedAndCounted) {
    std::vector<float> stereo;
    for (const float s : tones(44100, 4410)) {
        stereo.push_back(s);
        stereo.push_back(0.5f * s);
    }
    const fs::path input = writeWav("stereo.wav", stereo, 2, 44100);
    PassthroughSuppressor engine;
    const auto result = OfflineDenoiser::process(input, path("out.wav"), engine);
    EXPECT_EQ(result.summary.inputChannels, 2);
    double rate = 0;
    const std::vector<float> out = read(path("out.wav"), rate);
    ASSERT_EQ(out.size(), 4410u);
    EXPECT_NEAR(out[2205], 0.75f * stereo[2 * 2205], 0.01);
}

TEST_F(OfflineDenoiserTest, FortyEightKilohertzGoesStraightThrough) {
    const std::vector<float> in = tones(48000, 1000);
    PassthroughSuppressor engine;
    const auto result = OfflineDenoiser::process(writeWav("in.wav", in, 1, 48000), path("out.wav"), engine);
    EXPECT_FALSE(result.converted());
    double rate = 0;
    EXPECT_EQ(read(path("out.wav"), rate), in);  // bit for bit: no converter in the way
}

TEST_F(OfflineDenoiserTest, ARateTheConverterCannotTakeIsRefusedBeforeAnyOutput) {
    PassthroughSuppressor engine;
    const fs::path input = writeWav("slow.wav", std::vector<float>(100, 0.1f), 1, 100);
    try {
        OfflineDenoiser::process(input, path("out.wav"), engine);
        ADD_FAILURE() << "100 Hz accepted";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(),
                     "Input WAV is 100.0 Hz, a rate the sample-rate converter cannot take to 48000 Hz and back.");
    }
    EXPECT_FALSE(fs::exists(path("out.wav")));
}

TEST_F(OfflineDenoiserTest, FloatOutputHasACompleteFormatChunkThatSoxReadsQuietly) {
    const fs::path file = writeWav("float.wav", tones(22050, 500), 1, 22050);
    std::ifstream in(file, std::ios::binary);
    std::string head(40, '\0');
    in.read(head.data(), 40);
    EXPECT_EQ(head.substr(12, 4), "fmt ");
    EXPECT_EQ(head[16], 18);                              // chunk size: 16 + the cbSize field
    EXPECT_EQ(head[20], 3);                               // WAVE_FORMAT_IEEE_FLOAT
    EXPECT_EQ(head.substr(36, 2), std::string(2, '\0'));  // cbSize 0
    FILE* sox = ::popen(("soxi " + file.string() + " 2>&1").c_str(), "r");
    ASSERT_NE(sox, nullptr);
    std::string said;
    char buffer[256];
    while (std::fgets(buffer, sizeof buffer, sox)) said += buffer;
    EXPECT_EQ(::pclose(sox), 0);
    EXPECT_EQ(said.find("WARN"), std::string::npos) << said;
    EXPECT_NE(said.find("Sample Rate    : 22050"), std::string::npos) << said;
    EXPECT_NE(said.find("500 samples"), std::string::npos) << said;
}

std::string le32(uint32_t v) {
    return {static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16), static_cast<char>(v >> 24)};
}
std::string chunk(const std::string& id, const std::string& body) {
    return id + le32(static_cast<uint32_t>(body.size())) + body;
}
std::string fmt16(uint32_t rate, uint16_t channels = 1) {
    const std::string ch{static_cast<char>(channels), static_cast<char>(channels >> 8)};
    return chunk("fmt ", std::string("\x01\x00", 2) + ch + le32(rate) + le32(rate * 2u * channels) +
                             std::string{static_cast<char>(2 * channels), 0} + std::string("\x10\x00", 2));
}
std::string riff(const std::string& tag, const std::string& chunks) {
    return tag + le32(static_cast<uint32_t>(chunks.size() + 4)) + "WAVE" + chunks;
}

TEST_F(OfflineDenoiserTest, DamagedHeadersAreNamedInWords) {
    const std::string samples = chunk("data", std::string(200, '\x01'));
    struct Case {
        const char* name;
        std::string bytes;
        const char* words;
    } cases[] = {
        {"rate 0", riff("RIFF", fmt16(0) + samples), "declares a sample rate of 0 Hz"},
        {"rate 2^32-1", riff("RIFF", fmt16(0xffffffffu) + samples),
         "declares a sample rate of 4294967295 Hz, which cannot be a real recording"},
        {"no channels", riff("RIFF", fmt16(48000, 0) + samples), "declares 0 channels"},
        {"two data chunks", riff("RIFF", fmt16(48000) + samples + samples), "more than one data chunk"},
        {"RF64 without ds64",
         "RF64" + le32(0xffffffffu) + "WAVE" + fmt16(48000) + "data" + le32(0xffffffffu) + std::string(200, '\x01'),
         "RF64 file without the ds64 chunk"},
        {"data before fmt", riff("RIFF", samples + fmt16(48000)), "data chunk comes before the fmt chunk"},
        {"no data", riff("RIFF", fmt16(48000)), "no data chunk"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path input = writeBytes("damaged.wav", c.bytes);
        PassthroughSuppressor engine;
        try {
            OfflineDenoiser::process(input, path("out.wav"), engine);
            ADD_FAILURE() << "accepted";
        } catch (const AudioFileError& error) {
            EXPECT_NE(error.detail().find(c.words), std::string::npos) << error.what();
        } catch (const std::exception& error) {
            ADD_FAILURE() << error.what();
        }
    }
}

TEST_F(OfflineDenoiserTest, ChannelsThatCancelInTheMixAreReported) {
    struct Case {
        const char* name;
        float right;  // the right channel as a multiple of the left
        int rate;
        bool warned;
    } cases[] = {
        {"inverted polarity", -1.0f, 48000, true},  {"inverted polarity, converted", -1.0f, 22050, true},
        {"nearly inverted", -0.999f, 48000, true},  {"ordinary stereo", 0.5f, 48000, false},
        {"one channel silent", 0.0f, 48000, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<float> stereo;
        for (const float s : tones(c.rate, 4800)) {
            stereo.push_back(s);
            stereo.push_back(c.right * s);
        }
        PassthroughSuppressor engine;
        ::testing::internal::CaptureStderr();
        OfflineDenoiser::process(writeWav("in.wav", stereo, 2, c.rate), path("out.wav"), engine);
        const std::string said = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(said.find("warning: the 2 channels cancel when mixed to mono") != std::string::npos, c.warned)
            << said;
    }
    // Silence in both channels is not cancellation.
    PassthroughSuppressor engine;
    ::testing::internal::CaptureStderr();
    OfflineDenoiser::process(writeWav("silent.wav", std::vector<float>(9600, 0.0f), 2, 48000), path("out.wav"), engine);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

}  // namespace
}  // namespace wexlo
