/*
 * Runs WAVProcessor::process on WAV files in a per-test directory, then checks the returned
 * Summary, the audio read back or the error thrown. Some tests pass in a DelayLine, whose delay is
 * known exactly, so latency compensation can be compared sample for sample and its recorded frames
 * show whether the engine was reached at all. The refusal tests also pin an order: the same-file
 * check comes before the input is opened, and the format checks come before the output is created.
 * Later tests let process build the engine from an EngineKind and cover faulty samples and a real
 * noisy clip.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <vector>

#include "../Support/SignalMetrics.h"
#include "NCCore/Engines/RNNoiseSuppressor.h"
#include "NCCore/Offline/AudioFileError.h"
#include "NCCore/Offline/SoundFile.h"
#include "NCCore/Offline/WAVProcessor.h"

namespace wexlo {
namespace {

namespace fs = std::filesystem;
using ProcessError = WAVProcessor::ProcessError;

// An engine that delays its input by exactly `delay` samples and reports that as its latency;
// it records every frame it sees.
class DelayLine final : public FrameSuppressor {
public:
    // The buffer's size is both the real delay and the reported latency, so the two cannot drift
    // apart. It starts as zeros, which makes the first `delay` output samples silence.
    explicit DelayLine(int64_t delay) : line_(static_cast<size_t>(delay), 0.0f) {}
    std::string name() const override { return "delay"; }
    int64_t latencySamples() const override { return static_cast<int64_t>(line_.size()); }
    void process(float* samples, int64_t frameCount) override {
        EXPECT_EQ(frameCount, 480);
        // Copied before the loop overwrites the samples in place, so `frames` holds what the
        // engine was given, not what it returned.
        frames.emplace_back(samples, samples + frameCount);
        // With a delay of 0 the buffer is empty; the second condition then leaves the frame
        // unchanged and keeps the modulo below from dividing by zero.
        for (int64_t i = 0; i < frameCount && !line_.empty(); ++i) {
            // The slot at head_ holds the oldest sample. It goes out, the new one takes its place,
            // and head_ moves on: with a delay of 3, inputs 1 2 3 4 5 come out as 0 0 0 1 2.
            const float out = line_[head_];
            line_[head_] = samples[i];
            head_ = (head_ + 1) % line_.size();
            samples[i] = out;
        }
    }
    std::vector<std::vector<float>> frames;

private:
    std::vector<float> line_;
    // Kept between calls, so a delay longer than one 480-sample frame, such as 960, carries over
    // from frame to frame.
    size_t head_ = 0;
};

class WAVProcessorTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("wexlo-wav-" + std::to_string(::getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Leftovers of an aborted run with the same process id must go first, since several tests
        // assert that out.wav was not created.
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    fs::path path(const std::string& name) const { return dir_ / name; }

    fs::path writeWav(const std::string& name, const std::vector<float>& interleaved, int channels, int rate = 48000) {
        const fs::path p = path(name);
        SoundFile file = SoundFile::createFloat(p, rate, channels);
        // An empty vector writes no frames but still leaves a WAV with a header, which is what the
        // empty-file case needs.
        if (!interleaved.empty())
            file.writeFrames(interleaved.data(), static_cast<int64_t>(interleaved.size()) / channels);
        file.close();
        return p;
    }

    static std::vector<float> ramp(size_t n) {
        std::vector<float> v(n);
        // A sine of amplitude 0.5 with a period of about 628 samples, not a straight line.
        // Neighbouring values differ, so a shift by one sample breaks an exact comparison.
        for (size_t i = 0; i < n; ++i) v[i] = std::sin(0.01f * static_cast<float>(i)) * 0.5f;
        return v;
    }

    fs::path dir_;
};

TEST_F(WAVProcessorTest, OutputLinesUpWithTheInputWhateverTheEngineDelay) {
    struct Case {
        int64_t length;
        int64_t latency;
        int64_t frames;
    };
    // frames = ceil(length / 480) for the input plus flush frames until length samples are out.
    const Case cases[] = {
        {1000, 0, 3}, {1000, 480, 4}, {1000, 960, 5}, {1000, 123, 3},    {1, 0, 1},
        {1, 480, 2},  {480, 480, 2},  {481, 480, 3},  {48001, 480, 102},  // crosses the one-second read block
    };
    // The counts equal ceil((length + latency) / 480). For 1000 samples, 3 frames give 1440: a
    // latency of 123 leaves 1317, which is enough, while 480 leaves 960 and needs a fourth frame.
    // For 48001 samples, 101 frames give 48480, of which 48000 remain after the delay, one short,
    // so there are 102.
    for (const Case& c : cases) {
        SCOPED_TRACE("length " + std::to_string(c.length) + ", latency " + std::to_string(c.latency));
        const std::vector<float> input = ramp(static_cast<size_t>(c.length));
        const fs::path in = writeWav("in.wav", input, 1);
        // Built anew for each case, because a used line still holds the tail of the previous
        // signal.
        DelayLine engine(c.latency);
        const WAVProcessor::Summary summary = WAVProcessor::process(in, path("out.wav"), engine);
        EXPECT_EQ(summary.framesProcessed, c.frames);
        EXPECT_EQ(summary.samplesWritten, c.length);
        EXPECT_EQ(summary.inputChannels, 1);
        EXPECT_DOUBLE_EQ(summary.duration, static_cast<double>(c.length) / 48000.0);
        EXPECT_EQ(summary.latencyCompensated, c.latency);

        SoundFile out = SoundFile::openForReading(path("out.wav"));
        EXPECT_EQ(out.channels(), 1);
        EXPECT_EQ(out.sampleRate(), 48000.0);
        // Exact equality is fair here: the delay line moves samples without doing arithmetic on
        // them, and the files store floats.
        EXPECT_EQ(testing::readChannel0(path("out.wav")), input);
    }
}

TEST_F(WAVProcessorTest, StereoIsMixedToMono) {
    // Two frames of left and right: (0.5 + 0.1) / 2 = 0.3 and (-0.25 + 0.75) / 2 = 0.25.
    const fs::path in = writeWav("stereo.wav", {0.5f, 0.1f, -0.25f, 0.75f}, 2);
    DelayLine engine(0);
    const WAVProcessor::Summary summary = WAVProcessor::process(in, path("out.wav"), engine);
    EXPECT_EQ(summary.inputChannels, 2);
    EXPECT_EQ(summary.samplesWritten, 2);
    // Fatal when it fails, because the next lines index into the first frame.
    ASSERT_EQ(engine.frames.size(), 1u);
    EXPECT_EQ(engine.frames[0][0], 0.3f);
    EXPECT_EQ(engine.frames[0][1], 0.25f);
    EXPECT_EQ(engine.frames[0][2], 0.0f) << "the partial frame is padded with zeros";
}

TEST_F(WAVProcessorTest, RejectsFormatsBeforeCreatingTheOutput) {
    struct Case {
        const char* name;
        int channels;
        int rate;
        int64_t frames;
        ProcessError::Case error;
        // Null for the empty file, whose message ends in a path known only at run time; the
        // expected text is then built in the handler.
        const char* text;
    };
    const Case cases[] = {
        {"441.wav", 1, 44100, 100, ProcessError::Case::unsupportedSampleRate,
         "Input WAV is 44100.0 Hz; only 48000 Hz is supported."},
        {"six.wav", 6, 48000, 100, ProcessError::Case::unsupportedChannelCount,
         "Input WAV has 6 channels; only mono or stereo is supported."},
        {"empty.wav", 1, 48000, 0, ProcessError::Case::emptyFile, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // frames counts samples per channel, so the six-channel case needs 600 values for its 100
        // frames.
        const fs::path in =
            writeWav(c.name, std::vector<float>(static_cast<size_t>(c.frames * c.channels), 0.1f), c.channels, c.rate);
        DelayLine engine(0);
        try {
            WAVProcessor::process(in, path("out.wav"), engine);
            ADD_FAILURE() << "should be rejected";
        } catch (const ProcessError& error) {
            EXPECT_EQ(error.kind(), c.error);
            const std::string expected = c.text ? c.text : "Input WAV contains no audio frames: " + in.string();
            EXPECT_EQ(error.what(), expected);
        }
        // The refusal must leave nothing behind: no output file, and no frame handed to the
        // engine.
        EXPECT_FALSE(fs::exists(path("out.wav")));
        EXPECT_TRUE(engine.frames.empty());
    }
}

TEST_F(WAVProcessorTest, RateErrorKeepsItsPayload) {
    EXPECT_DOUBLE_EQ(ProcessError::unsupportedSampleRate(44100.0).rate(), 44100.0);
    // The half hertz shows that the message keeps one decimal and does not round the rate to a
    // whole number.
    EXPECT_STREQ(ProcessError::unsupportedSampleRate(22050.5).what(),
                 "Input WAV is 22050.5 Hz; only 48000 Hz is supported.");
    EXPECT_EQ(ProcessError::unsupportedChannelCount(6).count(), 6);
}

TEST_F(WAVProcessorTest, RefusesTheSameFileUnderAnotherName) {
    const std::vector<float> input = ramp(2000);
    const fs::path in = writeWav("in.wav", input, 1);
    // The subdirectory has to exist before a WAV can be created inside it.
    fs::create_directories(path("real"));
    const fs::path nested = writeWav("real/in.wav", input, 1);
    fs::create_symlink(in, path("link.wav"));
    fs::create_directory_symlink(path("real"), path("linkdir"));
    fs::create_hard_link(in, path("hard.wav"));

    struct Case {
        // resolved is the real file behind the input; its canonical path is the one the error must
        // carry.
        fs::path input, output, resolved;
    };
    // The hard link is the case that comparing resolved paths cannot catch: in.wav and hard.wav
    // are both canonical names, and only the identity of the file shows they are one. In the case
    // before it, "sub" does not exist, so "sub/.." has to cancel out in the path's text.
    const Case cases[] = {
        {in, path("link.wav"), in},                // output is a symbolic link to the input
        {path("link.wav"), in, in},                // input is
        {nested, path("linkdir/in.wav"), nested},  // through a linked directory
        {in, path("./sub/../in.wav"), in},         // spelled differently
        {in, path("hard.wav"), in},                // a second hard link
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input.string() + " -> " + c.output.string());
        DelayLine engine(0);
        try {
            WAVProcessor::process(c.input, c.output, engine);
            ADD_FAILURE() << "should be refused";
        } catch (const ProcessError& error) {
            EXPECT_EQ(error.kind(), ProcessError::Case::samePath);
            // The expectation is made canonical too, because the temporary directory may itself be
            // reached through a symbolic link, as on macOS.
            EXPECT_EQ(error.path(), fs::canonical(c.resolved).string());
            EXPECT_EQ(error.what(), "Input and output are the same file (" + fs::canonical(c.resolved).string() +
                                        "); writing would destroy the input. Choose a different output path.");
        }
        EXPECT_TRUE(engine.frames.empty());
        // Opening the output for writing would already have truncated the input, so the samples
        // are read back as well.
        EXPECT_EQ(testing::readChannel0(c.resolved), input) << "the input must be untouched";
    }
}

TEST_F(WAVProcessorTest, SamePathIsCheckedBeforeTheInputIsOpened) {
    // Inputs that opening would reject with an audio-file error instead: the refusal must come first.
    std::ofstream(path("garbage.wav")) << "not audio at all";
    fs::create_symlink(path("garbage.wav"), path("garbage-link.wav"));
    struct Case {
        fs::path input, output;
    };
    // In the first case neither name exists, so there is no file identity to compare and the match
    // has to come from resolving the paths. In the other two the file exists but is no WAV, so
    // opening it first would give a different error.
    const Case cases[] = {
        {path("missing.wav"), path("sub/../missing.wav")},
        {path("garbage.wav"), path("garbage-link.wav")},
        {path("garbage-link.wav"), path("garbage.wav")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input.string() + " -> " + c.output.string());
        DelayLine engine(0);
        try {
            WAVProcessor::process(c.input, c.output, engine);
            ADD_FAILURE() << "should be refused";
        } catch (const ProcessError& error) {
            EXPECT_EQ(error.kind(), ProcessError::Case::samePath);
        } catch (const std::exception& error) {
            ADD_FAILURE() << "opened something first: " << error.what();
        }
    }
    // Reads the file back byte by byte to show that neither direction through the link overwrote
    // it.
    std::ifstream garbage(path("garbage.wav"));
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(garbage), {}), "not audio at all");
}

TEST_F(WAVProcessorTest, AudioFileErrorsPropagate) {
    DelayLine engine(0);
    try {
        WAVProcessor::process(path("missing.wav"), path("out.wav"), engine);
        ADD_FAILURE() << "missing input";
    } catch (const AudioFileError& error) {
        // The operation tells which side failed: reading for the missing input, writing for the
        // output in a directory that does not exist.
        EXPECT_EQ(error.operation(), AudioFileError::Operation::openForReading);
        EXPECT_EQ(error.path(), path("missing.wav").string());
    }
    // A valid input, so the next failure can only come from the output path.
    const fs::path in = writeWav("in.wav", ramp(100), 1);
    try {
        WAVProcessor::process(in, path("no/such/dir/out.wav"), engine);
        ADD_FAILURE() << "unwritable output";
    } catch (const AudioFileError& error) {
        EXPECT_EQ(error.operation(), AudioFileError::Operation::openForWriting);
    }
    std::ofstream(path("garbage.wav")) << "not audio at all";
    EXPECT_THROW(WAVProcessor::process(path("garbage.wav"), path("out.wav"), engine), AudioFileError);
}

TEST_F(WAVProcessorTest, FactoryEnginesCountTheirFramesAndKeepTheLength) {
    struct Case {
        EngineKind engine;
        int64_t frames;
        int64_t latency;
    };
    const Case cases[] = {
        {EngineKind::passthrough, 3, 0},  // two full frames and one padded
        {EngineKind::rnnoise, 4, 480},    // 3 for the input, 1 to flush the one-frame delay
    };
    const std::vector<float> input = ramp(1000);
    const fs::path in = writeWav("in.wav", input, 1);
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(rawValue(c.engine)));
        // This overload takes the kind and creates the engine itself. With a latency of 480, 3
        // frames yield only 1440 - 480 = 960 of the 1000 samples, hence the fourth.
        const WAVProcessor::Summary summary = WAVProcessor::process(in, path("out.wav"), c.engine);
        EXPECT_EQ(summary.framesProcessed, c.frames);
        EXPECT_EQ(summary.samplesWritten, 1000);
        EXPECT_EQ(summary.latencyCompensated, c.latency);
        const std::vector<float> output = testing::readChannel0(path("out.wav"));
        EXPECT_EQ(output.size(), 1000u);
        // Only passthrough can be compared exactly; RNNoise changes the samples, so for it the
        // length and the counts are checked.
        if (c.engine == EngineKind::passthrough) {
            EXPECT_EQ(output, input);
        }
    }
}

// A file with NaN, infinities and huge values in it still comes out whole and finite, and the
// faults cost only themselves: everything else is what the engine makes of the file with the
// faulty samples repaired by hand (silence for NaN and infinity, the bound for huge values).
TEST_F(WAVProcessorTest, FaultySamplesAreRepairedAndCountedWithoutPoisoningTheEngine) {
    const std::string model = std::string(WEXLO_SOURCE_ROOT) + "/Tests/fixtures/korvel/dfn3_small.tar.gz";
    std::vector<float> faulty = testing::readChannel0(testing::fixture("demo_noisy.wav"));
    // Without this, resize would fill a shorter clip with zeros and the test would run partly on
    // silence.
    ASSERT_GE(faulty.size(), 48000u);
    faulty.resize(48000);
    std::vector<float> repaired = faulty;
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    // The positions cover the first and the last sample, two neighbours with different repairs,
    // and single faults in between. Both signs of infinity and of the huge value occur, as the
    // bound has to keep the sign.
    const struct {
        size_t at;
        float value, repairedValue;
    } faults[] = {
        {0, nan, 0.0f},        {1000, inf, 0.0f},       {20000, -inf, 0.0f},
        {20001, 1e30f, 16.0f}, {30000, -1e30f, -16.0f}, {47999, nan, 0.0f},
    };
    for (const auto& f : faults) {
        faulty[f.at] = f.value;
        repaired[f.at] = f.repairedValue;
    }
    const fs::path faultyIn = writeWav("faulty.wav", faulty, 1);
    const fs::path repairedIn = writeWav("repaired.wav", repaired, 1);

    for (EngineKind engine : {EngineKind::passthrough, EngineKind::rnnoise, EngineKind::dfn3}) {
        SCOPED_TRACE(std::string(rawValue(engine)));
        const auto got = WAVProcessor::process(faultyIn, path("faulty-out.wav"), engine, model);
        const auto want = WAVProcessor::process(repairedIn, path("repaired-out.wav"), engine, model);
        EXPECT_EQ(got.samplesWritten, 48000);
        // The repaired file's own count is added, so the assertion is about the difference alone:
        // the six faults must account for exactly six more replacements.
        EXPECT_EQ(got.samplesReplaced, static_cast<int64_t>(std::size(faults)) + want.samplesReplaced);
        const std::vector<float> output = testing::readChannel0(path("faulty-out.wav"));
        ASSERT_EQ(output.size(), 48000u);
        // Checked separately because the comparison below would also hold if both runs produced
        // the same infinity.
        EXPECT_TRUE(std::all_of(output.begin(), output.end(), [](float s) { return std::isfinite(s); }));
        EXPECT_EQ(output, testing::readChannel0(path("repaired-out.wav")));
    }
}

// The point of the tool: on the committed noisy clip, RNNoise output is closer to the clean
// speech than the input is, and it lines up with it sample for sample.
TEST_F(WAVProcessorTest, RNNoiseImprovesTheDemoClipAndStaysAligned) {
    const fs::path out = path("denoised.wav");
    WAVProcessor::process(testing::fixture("demo_noisy.wav"), out, EngineKind::rnnoise);
    const std::vector<float> noisy = testing::readChannel0(testing::fixture("demo_noisy.wav"));
    const std::vector<float> clean = testing::readChannel0(testing::fixture("demo_clean.wav"));
    const std::vector<float> denoised = testing::readChannel0(out);
    ASSERT_EQ(denoised.size(), noisy.size());
    // Measured: SI-SDR 5.0 dB for the input, 10.6 dB for the output. Assert half the gain.
    const double before = testing::siSdr(noisy, clean);
    const double after = testing::siSdr(denoised, clean);
    // The measured gain is 10.6 - 5.0 = 5.6 dB, so a bar of 3 leaves room for small numeric
    // differences between platforms.
    EXPECT_GT(after, before + 3.0) << "input " << before << " dB, output " << after << " dB";
    // One second of audio at 48 kHz, from 0.5 s to 1.5 s. Both clips must hold at least 72000
    // samples for these iterators to be valid.
    const std::vector<float> speechOut(denoised.begin() + 24000, denoised.begin() + 72000);
    const std::vector<float> speechRef(clean.begin() + 24000, clean.begin() + 72000);
    // A best match at lag 0 means the engine's delay was removed; left in, it would put the peak
    // 480 samples away.
    EXPECT_EQ(testing::crossCorrelationPeak(speechOut, speechRef, 600), 0);
}

}  // namespace
}  // namespace wexlo
