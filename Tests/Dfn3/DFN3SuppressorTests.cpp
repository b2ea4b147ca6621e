// The DeepFilterNet3 engine end to end: built by the engine factory from designed archives,
// run frame by frame, offline through WAVProcessor and through the wexlo-denoise tool.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <cmath>
#include <random>

#include "NCCore/Engines/DFN3Suppressor.h"
#include "NCCore/Engines/EngineFactory.h"
#include "NCCore/Offline/SoundFile.h"
#include "NCCore/Offline/WAVProcessor.h"
#include "TempArchive.h"
#include "korvel/deep_filter.h"

using namespace wexlo;
using InitError = DFN3Suppressor::InitError;

namespace {

std::string designed(const std::string& name) {
    return std::string(WEXLO_SOURCE_ROOT) + "/Tests/fixtures/korvel/designed/" + name;
}

std::vector<float> noise(size_t n, unsigned seed = 11) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> dist(-0.3f, 0.3f);
    std::vector<float> x(n);
    for (float& v : x) v = dist(rng);
    return x;
}

void writeWav(const std::filesystem::path& path, const std::vector<float>& x) {
    SoundFile f = SoundFile::createFloat(path, 48000, 1);
    f.writeFrames(x.data(), static_cast<int64_t>(x.size()));
    f.close();
}

std::vector<float> readWav(const std::filesystem::path& path) {
    SoundFile f = SoundFile::openForReading(path);
    std::vector<float> y(static_cast<size_t>(f.frames() * f.channels()));
    f.readFrames(y.data(), f.frames());
    return y;
}

float maxAbsDiff(const std::vector<float>& a, const std::vector<float>& b) {
    float worst = 0.0f;
    for (size_t i = 0; i < std::min(a.size(), b.size()); ++i) worst = std::max(worst, std::fabs(a[i] - b[i]));
    return worst;
}

}  // namespace

TEST(DFN3Suppressor, FactoryBuildsAThreadedEngineWithTheArchivesDelay) {
    struct Case {
        const char* archive;
        int64_t latency;
    };
    for (const Case& c : {Case{"dfn3_identity.tar.gz", 1440}, Case{"dfn3_identity_la3.tar.gz", 1920}}) {
        EngineRuntime runtime = EngineFactory::make(EngineKind::dfn3, designed(c.archive));
        ASSERT_TRUE(runtime.isThreaded());
        auto engine = runtime.frameSuppressor();
        EXPECT_EQ(engine->name(), "dfn3");
        EXPECT_EQ(engine->latencySamples(), c.latency) << c.archive;
    }
}

TEST(DFN3Suppressor, ProcessesFramesInPlaceAndKeepsTheLastLsnr) {
    DFN3Suppressor engine(designed("dfn3_identity.tar.gz"), 100.0f);
    EXPECT_EQ(engine.lastLocalSNR(), 0.0f);
    std::vector<float> x = noise(480 * 10), y = x;
    for (size_t at = 0; at < y.size(); at += 480) engine.process(y.data() + at, 480);
    EXPECT_EQ(engine.lastLocalSNR(), 10.0f);
    for (size_t t = 0; t < y.size(); ++t) {
        ASSERT_NEAR(y[t], t >= 1440 ? x[t - 1440] : 0.0f, 1e-4f) << t;
    }
}

// The load probe runs through the engine that is then handed out: none of its tone may remain in
// the delay lines or the recurrent states, so the output matches an engine that never saw it.
TEST(DFN3Suppressor, TheLoadProbeLeavesNoTraceInTheOutput) {
    const std::string model = std::string(WEXLO_SOURCE_ROOT) + "/Tests/fixtures/korvel/dfn3_small.tar.gz";
    const std::vector<float> x = noise(480 * 40);
    std::vector<float> viaAdapter = x, untouched(x.size());
    DFN3Suppressor engine(model, 100.0f);
    for (size_t at = 0; at < x.size(); at += 480) engine.process(viaAdapter.data() + at, 480);

    DFState* fresh = df_create(model.c_str(), 100.0f, nullptr);
    ASSERT_NE(fresh, nullptr) << df_last_error();
    std::vector<float> in = x;
    for (size_t at = 0; at < x.size(); at += 480) df_process_frame(fresh, in.data() + at, untouched.data() + at);
    df_free(fresh);
    ASSERT_EQ(viaAdapter, untouched);
}

TEST(DFN3SuppressorDeathTest, FrameCountOtherThan480Stops) {
    DFN3Suppressor engine(designed("dfn3_identity.tar.gz"), 100.0f);
    std::vector<float> frame(480);
    EXPECT_DEATH(engine.process(frame.data(), 240), "exactly 480");
}

TEST(DFN3Suppressor, DefectiveArchivesSurfaceAsInvalidModelThroughTheFactory) {
    struct Case {
        const char* archive;
        const char* mentions;
    };
    for (const Case& c : {
             Case{"dfn3_missing_df_dec.tar.gz", "df_dec.onnx"},
             Case{"dfn3_corrupt_enc.tar.gz", "enc.onnx"},
             Case{"dfn3_unstreamable_enc.tar.gz", "(encoder: "},
             Case{"dfn3_model_type_unsupported.tar.gz", "Unsupported model type deepfilternet4"},
             Case{"dfn3_model_type_dfn2.tar.gz", "DeepFilterNet2 models are deprecated."},
             Case{"dfn3_bad_float.tar.gz", "norm_tau"},
             // Load, but answer a voiced signal with silence: a model nobody should hear.
             Case{"dfn3_lsnr_low.tar.gz", "its output on a voiced test signal at -20 dBFS stays below -90 dBFS"},
             Case{"dfn3_gains0.tar.gz", "its output on a voiced test signal at -20 dBFS stays below -90 dBFS"},
         }) {
        const std::string path = designed(c.archive);
        try {
            EngineFactory::make(EngineKind::dfn3, path);
            ADD_FAILURE() << c.archive << " was accepted";
        } catch (const InitError& e) {
            EXPECT_EQ(e.errorCase(), InitError::Case::invalidModel) << c.archive;
            EXPECT_EQ(e.path(), path);
            EXPECT_NE(e.reason().find(c.mentions), std::string::npos) << c.archive << ": " << e.reason();
            EXPECT_TRUE(std::string(e.what()).starts_with("Not a usable DeepFilterNet model archive (" + path + "): "));
        }
    }
}

TEST(DFN3Suppressor, OfflineOutputLinesUpWithTheInput) {
    TempDir dir;
    std::vector<float> x = noise(48000 / 2 + 123);  // not a whole number of frames
    writeWav(dir.path() / "in.wav", x);
    WAVProcessor::Summary s = WAVProcessor::process(dir.path() / "in.wav", dir.path() / "out.wav", EngineKind::dfn3,
                                                    designed("dfn3_identity.tar.gz"));
    EXPECT_EQ(s.samplesWritten, static_cast<int64_t>(x.size()));
    EXPECT_EQ(s.latencyCompensated, 1440);
    std::vector<float> y = readWav(dir.path() / "out.wav");
    ASSERT_EQ(y.size(), x.size());
    EXPECT_LT(maxAbsDiff(x, y), 1e-4f);  // the identity engine's delay is fully removed
}

#ifdef WEXLO_DENOISE_PATH
TEST(DFN3Suppressor, DenoiseToolRunsTheEngineEndToEnd) {
    TempDir dir;
    std::vector<float> x = noise(48000 + 77, 3);
    writeWav(dir.path() / "in.wav", x);
    const std::string model = std::string(WEXLO_SOURCE_ROOT) + "/Tests/fixtures/korvel/dfn3_small.tar.gz";
    std::vector<std::string> args{WEXLO_DENOISE_PATH,
                                  "--engine",
                                  "dfn3",
                                  "--dfn3-model",
                                  model,
                                  (dir.path() / "in.wav").string(),
                                  (dir.path() / "out.wav").string()};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        int devnull = ::open("/dev/null", O_WRONLY);
        dup2(devnull, STDOUT_FILENO);
        execv(argv[0], argv.data());
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0);
    std::vector<float> y = readWav(dir.path() / "out.wav");
    EXPECT_EQ(y.size(), x.size());
    for (float v : y) ASSERT_TRUE(std::isfinite(v));
    EXPECT_GT(maxAbsDiff(y, std::vector<float>(y.size(), 0.0f)), 0.0f);  // not all silence
}
#endif
