// The checks the DeepFilterNet3 adapter makes on a model archive before the library loads it.
#include <gtest/gtest.h>

#include <filesystem>
#include <limits>

#include "NCCore/Engines/DFN3Suppressor.h"
#include "ArchiveBuilder.h"
#include "TempArchive.h"

using wexlo::DFN3Suppressor;
using InitError = DFN3Suppressor::InitError;
using ModelReadError = DFN3Suppressor::ModelReadError;
using ModelConfig = DFN3Suppressor::ModelConfig;

namespace {

InitError initErrorFor(const std::string& path) {
    try {
        DFN3Suppressor engine(path, 100.0f);
    } catch (const InitError& e) {
        return e;
    }
    ADD_FAILURE() << "construction succeeded for " << path;
    return InitError::modelNotFound("");
}

std::string readReason(const std::string& text) {
    try {
        DFN3Suppressor::parseModelConfig(text);
    } catch (const ModelReadError& e) {
        return e.reason;
    }
    return "";
}

}  // namespace

TEST(DFN3ModelCheck, MissingFileNamesThePathAndTheRemedy) {
    TempDir dir;
    std::string path = (dir.path() / "absent.tar.gz").string();
    InitError e = initErrorFor(path);
    EXPECT_EQ(e.errorCase(), InitError::Case::modelNotFound);
    EXPECT_EQ(e.path(), path);
    EXPECT_STREQ(e.what(), ("DeepFilterNet3 model not found: " + path +
                            "\nRun scripts/build_korvel.sh once (or pass --dfn3-model <path>).")
                               .c_str());
}

TEST(DFN3ModelCheck, DirectoryIsNotAnArchive) {
    TempDir dir;
    InitError e = initErrorFor(dir.path().string());
    EXPECT_EQ(e.errorCase(), InitError::Case::invalidModel);
    EXPECT_EQ(e.reason(), "path is a directory; expected a .tar.gz model archive");
    EXPECT_STREQ(e.what(), ("Not a usable DeepFilterNet model archive (" + dir.path().string() +
                            "): path is a directory; expected a .tar.gz model archive")
                               .c_str());
}

TEST(DFN3ModelCheck, UnreadableArchiveCarriesTarsOwnError) {
    TempDir dir;
    std::string path = dir.writeFile("model.tar.gz", "this is not gzip data\n").string();
    InitError e = initErrorFor(path);
    EXPECT_EQ(e.errorCase(), InitError::Case::invalidModel);
    EXPECT_TRUE(e.reason().starts_with("tar -tzf failed: ")) << e.reason();
    EXPECT_NE(e.reason().find("not in gzip format"), std::string::npos) << e.reason();
    EXPECT_NE(e.reason().back(), '\n');
}

TEST(DFN3ModelCheck, ConfigInsideADirectoryIsFound) {
    TempDir dir;
    std::string text = dfn3ConfigINI();
    std::string path = dir.archive("m.tar.gz", {{"DeepFilterNet3/enc.onnx", "x"}, {"DeepFilterNet3/config.ini", text}});
    EXPECT_EQ(DFN3Suppressor::readConfigINI(path), text);
}

TEST(DFN3ModelCheck, LookAlikeNamesAreNotTheConfig) {
    TempDir dir;
    std::string path = dir.archive(
        "m.tar.gz",
        {{"config.ini.bak", dfn3ConfigINI()}, {"myconfig.ini", dfn3ConfigINI()}, {"d/old_config.ini", "x"}});
    InitError e = initErrorFor(path);
    EXPECT_EQ(e.errorCase(), InitError::Case::invalidModel);
    EXPECT_EQ(e.reason(), "archive contains no config.ini");
}

// A member name is data: one that looks like an option must still be read as a member.
TEST(DFN3ModelCheck, MemberNameStartingWithADashIsNotAnOption) {
    TempDir dir;
    std::string text = dfn3ConfigINI();
    std::string path = dir.archive("m.tar.gz", {{"-v/config.ini", text}});
    EXPECT_EQ(DFN3Suppressor::readConfigINI(path), text);
}

TEST(DFN3ModelCheck, ArgumentsReachTarWithoutAShell) {
    TempDir dir;
    // A shell would run this in the working directory and leave the marker file there.
    const std::string marker = "dfn3-shell-injected";
    std::string text = dfn3ConfigINI();
    std::string path = dir.archive("a;touch " + marker + ";$(touch " + marker + ").tar.gz", {{"config.ini", text}});
    EXPECT_EQ(DFN3Suppressor::readConfigINI(path), text);
    EXPECT_FALSE(std::filesystem::exists(marker));
    std::filesystem::remove(marker);
}

TEST(DFN3ModelCheck, TarFailureNamesTheFirstArgument) {
    try {
        DFN3Suppressor::runTar({"--bogus-option-for-test"});
        FAIL();
    } catch (const ModelReadError& e) {
        EXPECT_TRUE(e.reason.starts_with("tar --bogus-option-for-test failed: ")) << e.reason;
    }
}

TEST(DFN3ModelCheck, UnsupportedRateOrHop) {
    TempDir dir;
    struct Case {
        std::string sr, hop, reason;
    };
    for (const Case& c : std::vector<Case>{
             {"48000", "512", "hop_size = 512; this pipeline requires 480-sample frames"},
             {"16000", "512", "sr = 16000; this pipeline is fixed at 48000 Hz"},
         }) {
        std::string path = dir.archive("m" + c.sr + ".tar.gz", {{"config.ini", dfn3ConfigINI("", "", c.hop, c.sr)}});
        InitError e = initErrorFor(path);
        EXPECT_EQ(e.errorCase(), InitError::Case::unsupportedModel);
        EXPECT_EQ(e.reason(), c.reason);
        EXPECT_STREQ(e.what(),
                     ("DeepFilterNet model " + path + " is unsupported by this pipeline: " + c.reason).c_str());
    }
}

TEST(DFN3ModelCheck, MissingOrBadKeysBecomeInvalidModel) {
    TempDir dir;
    std::string path = dir.archive("m.tar.gz", {{"config.ini",
                                                 "[df]\nsr = 48000\nfft_size = 960\nhop_size = 480\n"
                                                 "df_lookahead = 2\n"}});
    InitError e = initErrorFor(path);
    EXPECT_EQ(e.errorCase(), InitError::Case::invalidModel);
    EXPECT_EQ(e.reason(), "config.ini is missing [deepfilternet] conv_lookahead");
}

TEST(DFN3ModelCheck, ParseErrorsInReadingOrder) {
    const std::string dfn = "[deepfilternet]\nconv_lookahead = 2\n";
    struct Case {
        std::string text, reason;
    };
    for (const Case& c : std::vector<Case>{
             {"[df]\nsr = 48000\nfft_size = 960\nhop_size = 480\n" + dfn,
              "config.ini is missing [deepfilternet] df_lookahead"},
             {"[df]\ndf_lookahead = 2\nfft_size = 960\nhop_size = 480\n" + dfn, "config.ini is missing [df] sr"},
             {"[df]\ndf_lookahead = 2\nsr = 48000\nhop_size = 480\n" + dfn, "config.ini is missing [df] fft_size"},
             {"[df]\ndf_lookahead = 2\nsr = 48000\nfft_size = 960\n" + dfn, "config.ini is missing [df] hop_size"},
             {"[df]\ndf_lookahead = 2\nsr = 48000\nfft_size = 960\nhop_size = 480\n",
              "config.ini is missing [deepfilternet] conv_lookahead"},
             {"[df]\ndf_lookahead = 2\nsr = 48000\nfft_size = 960\nhop_size = 480\n[deepfilternet]\n",
              "config.ini is missing [deepfilternet] conv_lookahead"},
             {"", "config.ini is missing [deepfilternet] df_lookahead"},
             {"[df]\ndf_lookahead = 2\nsr = 48k\n", "config.ini [df] sr = \"48k\" is not an integer"},
             {"[df]\ndf_lookahead = 2\nsr =\n", "config.ini [df] sr = \"\" is not an integer"},
             {"[df]\ndf_lookahead = 2\nsr = +\n", "config.ini [df] sr = \"+\" is not an integer"},
             {"[df]\ndf_lookahead = 2\nsr = 4 8000\n", "config.ini [df] sr = \"4 8000\" is not an integer"},
             {"[df]\ndf_lookahead = 2\nsr = 9223372036854775808\n",
              "config.ini [df] sr = \"9223372036854775808\" is not an integer"},
             {"[df]\ndf_lookahead = 2.0\n", "config.ini [df] df_lookahead = \"2.0\" is not an integer"},
             // Only a bare line feed ends a line: this text is a single line and holds no section.
             {"[df]\r\nsr = 48000\r\n", "config.ini is missing [deepfilternet] df_lookahead"},
         }) {
        EXPECT_EQ(readReason(c.text), c.reason) << c.text;
    }
}

TEST(DFN3ModelCheck, ParsesValuesAndPicksTheLargerLookahead) {
    ModelConfig a = DFN3Suppressor::parseModelConfig(
        " [df]\n\tsr\t=  +48000 \nfft_size=960\nhop_size = 480\nhop_size = 480\ncomment line\ndf_lookahead = 0\n"
        "[deepfilternet]\nconv_lookahead = 3\ndf_lookahead = 7\n");
    EXPECT_EQ(a.sampleRate, 48000);
    EXPECT_EQ(a.fftSize, 960);
    EXPECT_EQ(a.hopSize, 480);
    EXPECT_EQ(a.lookahead, 3);  // [df] df_lookahead wins over [deepfilternet]

    ModelConfig b = DFN3Suppressor::parseModelConfig(
        "[df]\nsr = 48000\nfft_size = 960\nhop_size = -480\n[deepfilternet]\nconv_lookahead = 1\ndf_lookahead = 4\n");
    EXPECT_EQ(b.hopSize, -480);
    EXPECT_EQ(b.lookahead, 4);  // only in [deepfilternet]

    ModelConfig c = DFN3Suppressor::parseModelConfig(
        "[df]\nsr = -9223372036854775808\nfft_size = 1\nhop_size = 2\ndf_lookahead = 0\n[deepfilternet]\n"
        "conv_lookahead=0\n");
    EXPECT_EQ(c.sampleRate, std::numeric_limits<int64_t>::min());
}

TEST(DFN3ModelCheck, LatencyIsWindowMinusHopPlusLookahead) {
    EXPECT_EQ((ModelConfig{48000, 960, 480, 2}.latencySamples(480)), 1440);
    EXPECT_EQ((ModelConfig{48000, 960, 480, 3}.latencySamples(480)), 1920);  // look-aheads 0 and 3
    EXPECT_EQ(DFN3Suppressor::parseModelConfig(dfn3ConfigINI()).latencySamples(480), 1440);
    EXPECT_EQ((ModelConfig{48000, 960, 480, std::numeric_limits<int64_t>::max() / 100}.latencySamples(480)),
              std::nullopt);
    EXPECT_EQ((ModelConfig{48000, std::numeric_limits<int64_t>::min(), 480, 0}.latencySamples(480)), std::nullopt);
}

TEST(DFN3ModelCheck, OverflowingLatencyIsAnInvalidModelNotACrash) {
    TempDir dir;
    std::string path =
        dir.archive("m.tar.gz", {{"config.ini", dfn3ConfigINI("", "", "480", "48000") + "conv_lookahead = 0\n"}});
    // conv_lookahead appears twice; the later value replaces the earlier.
    EXPECT_EQ(DFN3Suppressor::parseModelConfig(DFN3Suppressor::readConfigINI(path)).lookahead, 2);
    std::string huge = dir.archive("h.tar.gz", {{"config.ini",
                                                 "[df]\nsr = 48000\nfft_size = 960\nhop_size = 480\ndf_lookahead = "
                                                 "9223372036854775807\n[deepfilternet]\nconv_lookahead = 0\n"}});
    InitError e = initErrorFor(huge);
    EXPECT_EQ(e.errorCase(), InitError::Case::invalidModel);
    EXPECT_NE(e.reason().find("does not fit"), std::string::npos) << e.reason();
}

TEST(DFN3ModelCheck, DefaultPathPrefersInstalledDataThenSourceTree) {
    const std::string devPath = std::string(WEXLO_SOURCE_ROOT) + "/vendor/korvel/models/DeepFilterNet3_onnx.tar.gz";
    TempDir dir;
    EXPECT_EQ(DFN3Suppressor::resolveDefaultModelPath(std::nullopt), devPath);
    EXPECT_EQ(DFN3Suppressor::resolveDefaultModelPath(dir.path().string()), devPath);
    std::string installed = dir.writeFile("DeepFilterNet3_onnx.tar.gz", "x").string();
    EXPECT_EQ(DFN3Suppressor::resolveDefaultModelPath(dir.path().string()), installed);
}

TEST(DFN3ModelCheck, NoPathAndNoArchiveAnywhereIsModelNotFound) {
    const std::string& path = DFN3Suppressor::defaultModelPath();
    if (std::filesystem::exists(path)) GTEST_SKIP() << "a model archive is installed at " << path;
    try {
        DFN3Suppressor engine(std::nullopt, 100.0f);
        FAIL();
    } catch (const InitError& e) {
        EXPECT_EQ(e.errorCase(), InitError::Case::modelNotFound);
        EXPECT_EQ(e.path(), path);
    }
}

TEST(DFN3ModelCheck, ErrorTexts) {
    EXPECT_STREQ(InitError::unexpectedFrameLength(512).what(),
                 "df_get_frame_length() returned 512; this build expects 480");
    EXPECT_EQ(InitError::unexpectedFrameLength(512).frameLength(), 512);
}

// A gzip bomb is stopped where tar reaches the member's header, not after inflating it.
TEST(DFN3ModelCheck, OversizedMembersStopTheListing) {
    using korvel::test::filled;
    constexpr std::uint64_t MiB = 1 << 20;
    const std::string config =
        "[df]\nsr = 48000\nfft_size = 960\nhop_size = 480\ndf_lookahead = 2\n"
        "[deepfilternet]\nconv_lookahead = 2\n";
    struct Case {
        const char* name;
        std::vector<korvel::test::BigMember> members;
        const char* reason;
    };
    const std::vector<Case> cases = {
        {"a graph of 300 MiB before config.ini",
         {filled("enc.onnx", "", 300 * MiB), filled("config.ini", config, 0)},
         "member enc.onnx unpacks to more than 256 MiB"},
        {"three graphs of 200 MiB",
         {filled("m/enc.onnx", "", 200 * MiB), filled("m/erb_dec.onnx", "", 200 * MiB),
          filled("m/df_dec.onnx", "", 200 * MiB), filled("m/config.ini", config, 0)},
         "members unpack to more than 512 MiB in all"},
        {"a config.ini of 2 MiB", {filled("config.ini", config, 2 * MiB)}, "config.ini is larger than 1024 KiB"},
    };
    TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto path = dir.path() / "big.tar.gz";
        korvel::test::write_big_archive(path, c.members);
        try {
            DFN3Suppressor::readConfigINI(path.string());
            ADD_FAILURE() << "read";
        } catch (const ModelReadError& e) {
            EXPECT_EQ(e.reason, c.reason);
        }
    }
}
