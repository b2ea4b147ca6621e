// wexlo-denoise as a user runs it: exit codes, the one-line errors and the summary.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <cmath>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "../Support/SignalMetrics.h"
#include "ManualPage.h"
#include "NCCore/Offline/SoundFile.h"

namespace wexlo {
namespace {

namespace fs = std::filesystem;

struct CommandResult {
    int exitCode = -1;
    std::string out, err;
};

std::string slurp(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

std::string quote(const std::string& arg) {
    std::string q = "'";
    for (char c : arg) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

class WexloDenoiseCli : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("wexlo-cli-" + std::to_string(::getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    fs::path path(const std::string& name) const { return dir_ / name; }

    CommandResult run(const std::vector<std::string>& args) const {
        std::string command = quote(WEXLO_DENOISE_PATH);
        for (const std::string& a : args) command += " " + quote(a);
        command += " >" + quote(path("stdout").string()) + " 2>" + quote(path("stderr").string());
        const int status = std::system(command.c_str());
        CommandResult r;
        r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        r.out = slurp(path("stdout"));
        r.err = slurp(path("stderr"));
        return r;
    }

    fs::path writeWav(const std::string& name, int channels, int rate, int64_t frames) const {
        SoundFile f = SoundFile::createFloat(path(name), rate, channels);
        std::vector<float> samples(static_cast<size_t>(frames * channels));
        for (size_t i = 0; i < samples.size(); ++i) samples[i] = 0.001f * static_cast<float>(i % 200);
        if (frames > 0) f.writeFrames(samples.data(), frames);
        f.close();
        return path(name);
    }

    fs::path dir_;
};

TEST_F(WexloDenoiseCli, HelpDescribesTheCommand) {
    const CommandResult r = run({"--help"});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_NE(
        r.out.find("usage: wexlo-denoise [--engine rnnoise|dfn3|passthrough] [--dfn3-model PATH] INPUT.wav OUTPUT.wav"),
        std::string::npos);
    EXPECT_TRUE(r.err.empty());
}

TEST_F(WexloDenoiseCli, VersionAndManualPage) {
    const CommandResult r = run({"--version"});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out, "wexlo-denoise " WEXLO_EXPECTED_VERSION " (build " WEXLO_EXPECTED_BUILD ")\n");
    testing::expectManualPageSaysWhatHelpSays(WEXLO_MAN_DIR "/wexlo-denoise.1", run({"--help"}).out);
}

TEST_F(WexloDenoiseCli, OtherRatesAreConvertedAndSaidSo) {
    const fs::path in = writeWav("cd.wav", 2, 44100, 44100);
    const CommandResult r = run({"--engine", "passthrough", in, path("out.wav")});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.out.find("\n  sample rate:         44100 Hz, converted to 48000 Hz for the engine and back\n"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("samples written:     44100 (1.000 s)"), std::string::npos) << r.out;
    SoundFile out = SoundFile::openForReading(path("out.wav"));
    EXPECT_EQ(out.sampleRate(), 44100);
    EXPECT_EQ(out.frames(), 44100);
}

TEST_F(WexloDenoiseCli, EveryFailureIsOneLineAndANonZeroExit) {
    const fs::path mono = writeWav("mono.wav", 1, 48000, 1000);
    writeWav("slow.wav", 1, 100, 1000);
    writeWav("damaged.wav", 1, 48000, 10);
    {
        // A sample rate of 0 in the fmt chunk (offset 24).
        std::fstream damaged(path("damaged.wav"), std::ios::in | std::ios::out | std::ios::binary);
        damaged.seekp(24);
        damaged.write("\0\0\0\0", 4);
    }
    writeWav("six.wav", 6, 48000, 1000);
    writeWav("empty.wav", 1, 48000, 0);
    fs::create_symlink(mono, path("link.wav"));
    const std::string canonicalMono = fs::canonical(mono).string();

    struct Case {
        std::vector<std::string> args;
        int exitCode;
        std::string message;
    };
    const Case cases[] = {
        {{"--engine", "deepfilter", mono, path("o.wav")},
         2,
         "unknown engine \"deepfilter\" (use rnnoise, dfn3 or passthrough)"},
        {{mono}, 2, "expected INPUT.wav and OUTPUT.wav"},
        {{"--bogus", mono, path("o.wav")}, 2, "unknown option --bogus"},
        {{"--engine"}, 2, "--engine needs a value"},
        {{path("missing.wav"), path("o.wav")}, 1, "Cannot open audio file for reading " + path("missing.wav").string()},
        {{mono, path("nodir/o.wav")}, 1, "Cannot create audio file " + path("nodir/o.wav").string()},
        {{path("slow.wav"), path("o.wav")},
         1,
         "Input WAV is 100.0 Hz, a rate the sample-rate converter cannot take to 48000 Hz and back."},
        {{path("damaged.wav"), path("o.wav")},
         1,
         "Cannot open audio file for reading " + path("damaged.wav").string() +
             ": its fmt chunk declares a sample rate of 0 Hz"},
        {{path("six.wav"), path("o.wav")}, 1, "Input WAV has 6 channels; only mono or stereo is supported."},
        {{path("empty.wav"), path("o.wav")}, 1, "Input WAV contains no audio frames: " + path("empty.wav").string()},
        {{mono, path("link.wav")},
         1,
         "Input and output are the same file (" + canonicalMono +
             "); writing would destroy the input. Choose a different output path."},
        {{"--engine", "dfn3", "--dfn3-model", path("nomodel.tar.gz"), mono, path("o.wav")},
         1,
         "DeepFilterNet3 model not found: " + path("nomodel.tar.gz").string() +
             " Run scripts/build_korvel.sh once (or pass --dfn3-model <path>)."},
    };
    for (const Case& c : cases) {
        std::string joined;
        for (const auto& a : c.args) joined += a + " ";
        SCOPED_TRACE(joined);
        const CommandResult r = run(c.args);
        EXPECT_EQ(r.exitCode, c.exitCode);
        EXPECT_TRUE(r.out.empty()) << r.out;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        EXPECT_EQ(r.err.rfind("wexlo-denoise: " + c.message, 0), 0u) << r.err;
        EXPECT_FALSE(fs::exists(path("o.wav")));
    }
    EXPECT_EQ(testing::readChannel0(mono).size(), 1000u) << "the input survived";
}

TEST_F(WexloDenoiseCli, DenoisesWithRNNoiseByDefaultAndPrintsTheSummary) {
    const fs::path in = writeWav("in.wav", 2, 48000, 1000);
    const CommandResult r = run({in, path("out.wav")});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.out.find("(engine rnnoise)"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("input channels:      2"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("samples written:     1000 (0.021 s)"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("frames processed:    4"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("latency compensated: 480 samples"), std::string::npos) << r.out;
    EXPECT_EQ(SoundFile::openForReading(path("out.wav")).frames(), 1000);
}

TEST_F(WexloDenoiseCli, PassthroughCopiesTheSignal) {
    const fs::path in = writeWav("in.wav", 1, 48000, 2000);
    const CommandResult r = run({"--engine=passthrough", in, path("out.wav")});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(testing::readChannel0(path("out.wav")), testing::readChannel0(in));
}

// A recording with a few faulty samples among silence: a full-length, finite file, and a word
// on stderr about what was repaired.
TEST_F(WexloDenoiseCli, FaultySamplesAreRepairedAndReported) {
    std::vector<float> samples(48000, 0.0f);
    samples[100] = std::numeric_limits<float>::quiet_NaN();
    samples[20000] = std::numeric_limits<float>::infinity();
    samples[20001] = -std::numeric_limits<float>::infinity();
    samples[40000] = 1e30f;
    {
        SoundFile f = SoundFile::createFloat(path("faulty.wav"), 48000, 1);
        f.writeFrames(samples.data(), 48000);
        f.close();
    }
    const CommandResult r = run({path("faulty.wav"), path("out.wav")});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.err.find("warning: replaced 4 samples that were NaN, infinite or beyond ±16 (NaN and infinity "
                         "with silence, the others with ±16)\n"),
              std::string::npos)
        << r.err;
    const std::vector<float> out = testing::readChannel0(path("out.wav"));
    ASSERT_EQ(out.size(), 48000u);
    EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](float s) { return std::isfinite(s); }));

    const CommandResult clean = run({"--engine", "passthrough", path("out.wav"), path("again.wav")});
    ASSERT_EQ(clean.exitCode, 0) << clean.err;
    EXPECT_EQ(clean.err.find("warning"), std::string::npos) << "nothing to report for a sound file: " << clean.err;
}

}  // namespace
}  // namespace wexlo
