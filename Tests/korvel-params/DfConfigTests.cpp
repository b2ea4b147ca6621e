#include <gtest/gtest.h>

#include "ArchiveBuilder.h"
#include "korvel/DfConfig.h"

namespace korvel {
namespace {

// The test model's configuration with one value set.
Ini with(const std::string& section, const std::string& key, const std::string& value) {
    Ini ini = Ini::parse(test::model_config());
    ini.section_mut(section).set(key, value);
    return ini;
}

Ini without(const std::string& key_line_prefix) {
    std::string text = test::model_config();
    std::string out;
    std::size_t pos = 0;
    while (pos < text.size()) {
        const std::size_t eol = text.find('\n', pos);
        const std::string line = text.substr(pos, eol - pos + 1);
        if (!line.starts_with(key_line_prefix)) {
            out += line;
        }
        pos = eol + 1;
    }
    return Ini::parse(out);
}

TEST(DfConfigTest, ReadsTheModelConfiguration) {
    const DfConfig c = DfConfig::read(Ini::parse(test::model_config()));
    EXPECT_EQ(c.sr, 48000u);
    EXPECT_EQ(c.fft_size, 960u);
    EXPECT_EQ(c.hop_size, 480u);
    EXPECT_EQ(c.nb_erb, 32u);
    EXPECT_EQ(c.nb_df, 96u);
    EXPECT_EQ(c.min_nb_erb_freqs, 2u);
    EXPECT_EQ(c.df_order, 5u);  // [df] wins over [deepfilternet]
    EXPECT_EQ(c.df_lookahead, 2u);
    EXPECT_EQ(c.conv_lookahead, 2u);
    EXPECT_EQ(c.conv_ch, 16u);
    EXPECT_EQ(c.norm_alpha, 0.99f);  // from norm_tau = 1
    EXPECT_EQ(c.model, "deepfilternet3");
    EXPECT_EQ(c.n_freqs(), 481u);
    EXPECT_EQ(c.lookahead(), 2u);
    EXPECT_EQ(c.emb_width(), 128u);
}

TEST(DfConfigTest, FallsBackToDeepfilternetSectionForSharedKeys) {
    Ini ini = without("df_order");
    ini.section_mut("deepfilternet").set("df_order", "3");
    ini.section_mut("deepfilternet").set("df_lookahead", "4");
    EXPECT_EQ(DfConfig::read(ini).df_order, 3u);
    // df_lookahead is still in [df], so [df] wins; lookahead takes the larger of both.
    EXPECT_EQ(DfConfig::read(ini).df_lookahead, 2u);
}

TEST(DfConfigTest, NormAlphaIsUsedAsIsAndNormTauIsThenNotNeeded) {
    Ini ini = without("norm_tau");
    EXPECT_THROW(DfConfig::read(ini), ConfigError);
    ini.section_mut("df").set("norm_alpha", "0.5");
    EXPECT_EQ(DfConfig::read(ini).norm_alpha, 0.5f);
}

TEST(DfConfigTest, IntegersTakeAPlusButNoMinus) {
    EXPECT_EQ(DfConfig::read(with("df", "nb_df", "+64")).nb_df, 64u);
    try {
        DfConfig::read(with("df", "nb_df", "-64"));
        FAIL() << "read";
    } catch (const ConfigError& error) {
        EXPECT_EQ(error.kind(), ConfigError::Kind::invalid_value);
        EXPECT_EQ(error.key(), "nb_df");
        EXPECT_STREQ(error.what(), "Invalid value for nb_df in section [df]: invalid digit found in string");
    }
}

TEST(DfConfigTest, MissingPartsAreNamed) {
    struct Case {
        Ini ini;
        ConfigError::Kind kind;
        const char* message;
    };
    const Case cases[] = {
        {Ini::parse("[df]\nsr = 1\n"), ConfigError::Kind::missing_section,
         "Missing section [deepfilternet] in model config"},
        {without("sr"), ConfigError::Kind::missing_key, "Missing key sr in section [df] of model config"},
        {without("conv_ch"), ConfigError::Kind::missing_key,
         "Missing key conv_ch in section [deepfilternet] of model config"},
        {without("[train]"), ConfigError::Kind::missing_section, "Missing section [train] in model config"},
        {with("df", "sr", "4294967296"), ConfigError::Kind::invalid_value,
         "Invalid value for sr in section [df]: 4294967296 is out of range (must be 8000 to 192000)"},
        {with("df", "norm_alpha", "fast"), ConfigError::Kind::invalid_value,
         "Invalid value for norm_alpha in section [df]: invalid float literal"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        try {
            DfConfig::read(c.ini);
            ADD_FAILURE() << "read";
        } catch (const ConfigError& error) {
            EXPECT_EQ(error.kind(), c.kind);
            EXPECT_STREQ(error.what(), c.message);
        }
    }
}

// Values that parse but that the engine cannot run with (or that silently change its output).
TEST(DfConfigTest, OutOfRangeValuesAreRefusedNamingTheKey) {
    struct Case {
        const char* section;
        const char* key;
        const char* value;
        const char* reason;
        const char* reported = nullptr;  // the key the error names, when not the one changed
    };
    const Case cases[] = {
        {"df", "sr", "0", "0 is out of range (must be 8000 to 192000)"},
        {"df", "fft_size", "2147483648", "2147483648 is out of range (must be 16 to 16384)"},
        {"df", "fft_size", "800", "480 is out of range (must be at most half of fft_size 800)", "hop_size"},
        {"df", "hop_size", "0", "0 is out of range (must be 1 to 8192)"},
        {"df", "min_nb_erb_freqs", "0", "0 is out of range (must be 1 to 481)"},
        {"df", "min_nb_erb_freqs", "16",
         "32 is out of range (bands of at least 16 bins must fit the 481 bins of the spectrum)", "nb_erb"},
        {"df", "nb_erb", "2", "2 is out of range (must be 4 to 481)"},
        {"df", "nb_df", "482", "482 is out of range (must be 1 to 481)"},
        {"df", "df_order", "0", "0 is out of range (must be 1 to 64)"},
        {"df", "df_lookahead", "1000", "1000 is out of range (must be 0 to 64)"},
        {"deepfilternet", "conv_lookahead", "65", "65 is out of range (must be 0 to 64)"},
        {"deepfilternet", "conv_ch", "0", "0 is out of range (must be 1 to 4096)"},
        {"df", "norm_tau", "-1", "-1 is out of range (must be above 0 and at most 60 seconds)"},
        {"df", "norm_tau", "0", "0 is out of range (must be above 0 and at most 60 seconds)"},
        {"df", "norm_tau", "1e30", "1e30 is out of range (must be above 0 and at most 60 seconds)"},
        {"df", "norm_alpha", "1", "1 is out of range (must be at least 0 and below 1)"},
        {"df", "norm_alpha", "-0.5", "-0.5 is out of range (must be at least 0 and below 1)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.key) + " = " + c.value);
        try {
            DfConfig::read(with(c.section, c.key, c.value));
            ADD_FAILURE() << "read";
        } catch (const ConfigError& error) {
            EXPECT_EQ(error.kind(), ConfigError::Kind::invalid_value);
            EXPECT_EQ(error.key(), c.reported ? c.reported : c.key);
            EXPECT_EQ(error.section(), c.section);
            EXPECT_EQ(error.reason(), c.reason);
        }
    }
    // The edges themselves are usable.
    EXPECT_NO_THROW(DfConfig::read(with("df", "norm_tau", "60")));
    EXPECT_NO_THROW(DfConfig::read(with("df", "norm_alpha", "0")));
    EXPECT_NO_THROW(DfConfig::read(with("df", "hop_size", "480")));
}

TEST(DfConfigTest, ValueParsers) {
    EXPECT_EQ(parse_config_uint("0"), 0u);
    EXPECT_EQ(parse_config_uint("+007"), 7u);
    EXPECT_EQ(parse_config_uint("18446744073709551615"), 18446744073709551615ull);
    for (const char* bad : {"", "+", "-1", "1.0", " 1", "1e3", "0x10", "18446744073709551616"}) {
        EXPECT_THROW(parse_config_uint(bad), std::invalid_argument) << bad;
    }
    EXPECT_EQ(parse_config_float("1"), 1.0f);
    EXPECT_EQ(parse_config_float("+0.5"), 0.5f);
    EXPECT_EQ(parse_config_float("-2.5e-1"), -0.25f);
    EXPECT_EQ(parse_config_float(".25"), 0.25f);
    for (const char* bad : {"", "inf", "nan", "-", "1.0f", "1e", "1e99", "+-1", "0x1p3"}) {
        EXPECT_THROW(parse_config_float(bad), std::invalid_argument) << bad;
    }
}

TEST(DfConfigTest, ModelTypeCheck) {
    EXPECT_NO_THROW(check_model_type("deepfilternet3"));
    try {
        check_model_type("deepfilternet2");
        FAIL();
    } catch (const ModelTypeError& error) {
        EXPECT_EQ(error.kind(), ModelTypeError::Kind::deprecated);
        EXPECT_STREQ(error.what(), "DeepFilterNet2 models are deprecated. Please use version v0.3.1 for these models.");
    }
    try {
        check_model_type("deepfilternet4");
        FAIL();
    } catch (const ModelTypeError& error) {
        EXPECT_EQ(error.kind(), ModelTypeError::Kind::unsupported);
        EXPECT_STREQ(error.what(), "Unsupported model type deepfilternet4");
    }
}

}  // namespace
}  // namespace korvel
