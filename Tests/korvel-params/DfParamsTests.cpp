#include <gtest/gtest.h>

#include <random>

#include "ArchiveBuilder.h"
#include "CaptureLogger.h"
#include "korvel/DfConfig.h"
#include "korvel/DfParams.h"

namespace korvel {
namespace {

using test::build_archive;
using test::Member;
using test::model_members;
using Kind = DfParamsError::Kind;

std::vector<std::uint8_t> bytes(const std::string& s) { return {s.begin(), s.end()}; }

class DfParamsTest : public ::testing::Test {
protected:
    test::TempDir dir;
    test::CaptureLogger& logger = test::fresh_capture();

    DfParams load(const std::vector<Member>& members) {
        return DfParams(dir.write("model.tar.gz", build_archive(members)));
    }

    static void expect_model(const DfParams& p) {
        EXPECT_EQ(p.enc, bytes(std::string("\x08\x07onnx-enc\0bytes", 16)));
        EXPECT_EQ(p.erb_dec, bytes("erb-decoder-graph"));
        EXPECT_EQ(p.df_dec, bytes("df-decoder-graph"));
        EXPECT_EQ(p.config.get("df", "sr"), "48000");
        EXPECT_EQ(p.config.get("train", "model"), "deepfilternet3");
    }
};

TEST_F(DfParamsTest, LoadsMembersAndLogsTheModelId) {
    const DfParams p = load(model_members());
    expect_model(p);
    const auto records = logger.take();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, log::Level::info);
    EXPECT_EQ(records[0].target, "korvel::params");
    EXPECT_EQ(records[0].message, "Loading model with id: DeepFilterNet3 test 1\n");
}

TEST_F(DfParamsTest, MembersUnderATopDirectoryLoadTheSame) {
    const DfParams p = load(model_members("DeepFilterNet3_onnx"));
    expect_model(p);
    EXPECT_EQ(logger.messages(log::Level::warn),
              std::vector<std::string>{"Found non-matching item in model tar file: \"DeepFilterNet3_onnx/\""});
}

TEST_F(DfParamsTest, LookAlikeNamesAreOnlyWarnedAbout) {
    const std::vector<std::string> names = {"enc.onnx.bak", "old_enc.onnx",     "ENC.onnx",          "xdf_dec.onnx",
                                            "config.ini~",  "version.txt.orig", "erb_dec.onnx/extra"};
    std::vector<Member> members;
    std::vector<std::string> expected;
    for (const auto& name : names) {
        members.push_back({"m/" + name, "[df]\nsr = 1\n"});
        expected.push_back("Found non-matching item in model tar file: \"m/" + name + "\"");
    }
    const DfParams p = load(members);
    EXPECT_TRUE(p.enc.empty());
    EXPECT_TRUE(p.erb_dec.empty());
    EXPECT_TRUE(p.df_dec.empty());
    EXPECT_TRUE(p.config.empty());
    EXPECT_EQ(logger.messages(log::Level::warn), expected);
    EXPECT_TRUE(logger.messages(log::Level::info).empty());
}

TEST_F(DfParamsTest, WarningShowsThePathEscaped) {
    load({{"odd \"name\"\\\t.bin", "x"}});
    EXPECT_EQ(logger.messages(log::Level::warn),
              std::vector<std::string>{"Found non-matching item in model tar file: \"odd \\\"name\\\"\\\\\\t.bin\""});
}

TEST_F(DfParamsTest, RepeatedGraphsAppendAndLaterConfigReplaces) {
    const DfParams p = load({{"enc.onnx", "abc"},
                             {"config.ini", "[df]\nsr = 16000\nnb_df = 64\n"},
                             {"x/enc.onnx", "def"},
                             {"config.ini", "[df]\nsr = 48000\n"}});
    EXPECT_EQ(p.enc, bytes("abcdef"));
    EXPECT_EQ(p.config.get("df", "sr"), "48000");
    EXPECT_EQ(p.config.get("df", "nb_df"), std::nullopt);
}

TEST_F(DfParamsTest, MissingConfigLoadsAndFailsOnlyWhenRead) {
    auto members = model_members();
    std::erase_if(members, [](const Member& m) { return m.path == "config.ini"; });
    const DfParams p = load(members);
    EXPECT_TRUE(p.config.empty());
    EXPECT_FALSE(p.enc.empty());
    try {
        DfConfig::read(p.config);
        FAIL() << "expected ConfigError";
    } catch (const ConfigError& error) {
        EXPECT_EQ(error.kind(), ConfigError::Kind::missing_section);
        EXPECT_EQ(error.section(), "deepfilternet");
    }
}

struct FailureCase {
    const char* name;
    std::string file_bytes;  // written as the archive; ignored when use_path is set
    Kind kind;
    const char* message;
};

std::vector<FailureCase> failure_cases() {
    std::string random(4000, '\0');
    std::mt19937 rng(5);
    for (char& c : random) {
        c = static_cast<char>(rng());
    }
    auto bad_version = model_members();
    bad_version.back().content = "id \xC3\x28 broken\n";
    auto bad_config = model_members();
    bad_config[3].content = "[df]\nsr = 48000\nthis line has no separator\n";
    // The second member's header (after the 512-byte header and one block of enc.onnx) no
    // longer matches its checksum.
    std::string damaged = build_archive(model_members(), test::Compression::none);
    damaged[1024] = 'X';
    return {
        {"plain_tar", build_archive(model_members(), test::Compression::none), Kind::entry_failed,
         "Could not open model tar entry."},
        {"random_bytes", random, Kind::entry_failed, "Could not open model tar entry."},
        {"empty_file", "", Kind::entry_failed, "Could not open model tar entry."},
        {"gzip_of_text", test::gzip_bytes(std::string(3000, 'a')), Kind::entry_failed,
         "Could not open model tar entry."},
        {"damaged_header", test::gzip_bytes(damaged), Kind::entry_failed, "Could not open model tar entry."},
        {"invalid_config", build_archive(bad_config), Kind::config_failed, "Could not load config from tar file."},
        {"version_not_utf8", build_archive(bad_version), Kind::version_unreadable, "Could not read version.txt"},
        {"path_not_utf8", build_archive({{"m/\xFF\xFE.onnx", "x"}}), Kind::path_undecodable,
         "Could not decode model tar entry path"},
    };
}

TEST_F(DfParamsTest, FailuresCarryTheirMessage) {
    for (const FailureCase& c : failure_cases()) {
        SCOPED_TRACE(c.name);
        const auto file = dir.write(c.name, c.file_bytes);
        try {
            DfParams p(file);
            ADD_FAILURE() << "loaded";
        } catch (const DfParamsError& error) {
            EXPECT_EQ(error.kind(), c.kind);
            EXPECT_STREQ(error.what(), c.message);
        }
    }
}

// A few megabytes of gzip that claim or hold gigabytes: refused at the limit, before the rest
// is read (the archive's tail is never reached, so a short one fails the same way).
TEST_F(DfParamsTest, OversizedMembersAreRefusedWhileUnpacking) {
    using test::filled;
    using test::lying;
    constexpr std::uint64_t MiB = 1 << 20;
    const std::string config = test::model_config();
    struct Case {
        const char* name;
        std::vector<test::BigMember> members;
        const char* message;
    };
    const std::vector<Case> cases = {
        {"graph just over 256 MiB",
         {filled("enc.onnx", "", 256 * MiB + 1)},
         "Model tar entry \"enc.onnx\" unpacks to more than 256 MiB"},
        {"declared 3 GiB, data cut short",
         {lying("m/df_dec.onnx", "x", 3ull << 30)},
         "Model tar entry \"m/df_dec.onnx\" unpacks to more than 256 MiB"},
        {"declared 2^62 in base-256",
         {lying("erb_dec.onnx", "", 1ull << 62)},
         "Model tar entry \"erb_dec.onnx\" unpacks to more than 256 MiB"},
        {"config.ini of 2 MiB",
         {filled("config.ini", config, 2 * MiB)},
         "Model tar entry \"config.ini\" unpacks to more than 1 MiB"},
        {"version.txt declared huge",
         {lying("version.txt", "id", 1ull << 40)},
         "Model tar entry \"version.txt\" unpacks to more than 1 MiB"},
        {"skipped member over the limit",
         {lying("notes.bin", "", 300 * MiB)},
         "Model tar entry \"notes.bin\" unpacks to more than 256 MiB"},
        // Two members right at the member limit reach the total exactly: only the third byte is refused.
        {"two graphs of 256 MiB and one more byte",
         {filled("enc.onnx", "", 256 * MiB), filled("erb_dec.onnx", "", 256 * MiB), filled("df_dec.onnx", "x", 0)},
         "Model tar file unpacks to more than 512 MiB (at \"df_dec.onnx\")"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto file = dir.path() / "big.tar.gz";
        test::write_big_archive(file, c.members);
        EXPECT_LT(std::filesystem::file_size(file), 4 * MiB);
        try {
            DfParams p(file);
            ADD_FAILURE() << "loaded";
        } catch (const DfParamsError& error) {
            EXPECT_EQ(error.kind(), Kind::too_large);
            EXPECT_STREQ(error.what(), c.message);
        }
    }
}

TEST_F(DfParamsTest, InvalidConfigKeepsTheParseError) {
    auto members = model_members();
    members[3].content = "[df]\nsr = \"48000\n";
    try {
        load(members);
        FAIL() << "loaded";
    } catch (const DfParamsError& error) {
        EXPECT_EQ(error.detail(), "line 2: unterminated quote");
    }
}

TEST_F(DfParamsTest, UnopenablePathsFailToOpen) {
    for (const auto& path : {dir.path() / "absent.tar.gz", dir.path()}) {
        SCOPED_TRACE(path.string());
        try {
            DfParams p(path);
            ADD_FAILURE() << "loaded";
        } catch (const DfParamsError& error) {
            EXPECT_EQ(error.kind(), Kind::open_failed);
            EXPECT_STREQ(error.what(), "Could not open model tar file.");
            EXPECT_FALSE(error.detail().empty());
        }
    }
}

// Cutting the file anywhere either fails the whole load or (when only trailing padding or
// the gzip trailer went missing) still yields the complete model; nothing in between.
TEST_F(DfParamsTest, TruncatedArchiveNeverGivesAPartialModel) {
    auto members = model_members();
    std::string noise(200000, '\0');
    std::mt19937 rng(9);
    for (char& c : noise) {
        c = static_cast<char>(rng());
    }
    members[1].content = noise;  // incompressible, so cuts spread over the members
    const std::string full = build_archive(members);
    const DfParams complete(dir.write("full.tar.gz", full));
    int failures = 0;
    const std::size_t step = full.size() / 60 + 1;
    for (std::size_t cut = 0; cut < full.size(); cut += step) {
        SCOPED_TRACE(cut);
        const auto file = dir.write("cut.tar.gz", full.substr(0, cut));
        try {
            const DfParams p(file);
            EXPECT_EQ(p.enc, complete.enc);
            EXPECT_EQ(p.erb_dec, complete.erb_dec);
            EXPECT_EQ(p.df_dec, complete.df_dec);
            EXPECT_EQ(p.config.get("df", "sr"), "48000");
            EXPECT_GE(cut, full.size() * 9 / 10);
        } catch (const DfParamsError&) {
            ++failures;
        }
    }
    EXPECT_GT(failures, 50);

    // Cut in the middle of the incompressible member (well past what the reader looks ahead
    // while opening): the failure is that member's read error.
    try {
        const DfParams p(dir.write("half.tar.gz", full.substr(0, full.size() / 2)));
        ADD_FAILURE() << "loaded";
    } catch (const DfParamsError& error) {
        EXPECT_EQ(error.kind(), Kind::read_failed);
        EXPECT_FALSE(error.detail().empty());
        EXPECT_EQ(error.what(), error.detail());
    }
}

}  // namespace
}  // namespace korvel
