#include <gtest/gtest.h>

#include "korvel/Ini.h"

namespace korvel {
namespace {

TEST(IniTest, ReadsSectionsKeysQuotesEscapesAndComments) {
    const Ini ini = Ini::parse(
        "\xEF\xBB\xBF"
        "top = level\n"
        "# comment\n"
        "  ; indented comment\n"
        "[df]\r\n"
        "sr = 48000   # trailing comment\n"
        "Sr=1\n"
        "name = \"  spaced # not a comment ; \"  \n"
        "single = 'it''s'\n"
        "mixed = a \"b c\" d\n"
        "escaped = tab\\there \\#hash\\; \\\"q\\\" back\\\\slash\\nline\n"
        "colon: value\n"
        "empty =\n"
        "quoted_empty = \"\"\n"
        "[ other ]\n"
        "sr = 16000\n"
        "[df]\n"
        "sr = 44100\n"
        "extra = yes\n");
    EXPECT_EQ(ini.general().get("top"), "level");
    EXPECT_EQ(ini.get("df", "sr"), "44100");  // repeated section continues, later key wins
    EXPECT_EQ(ini.get("df", "Sr"), "1");
    EXPECT_EQ(ini.get("df", "name"), "  spaced # not a comment ; ");
    EXPECT_EQ(ini.get("df", "single"), "its");
    EXPECT_EQ(ini.get("df", "mixed"), "a b c d");
    EXPECT_EQ(ini.get("df", "escaped"), "tab\there #hash; \"q\" back\\slash\nline");
    EXPECT_EQ(ini.get("df", "colon"), "value");
    EXPECT_EQ(ini.get("df", "empty"), "");
    EXPECT_EQ(ini.get("df", "quoted_empty"), "");
    EXPECT_EQ(ini.get("df", "extra"), "yes");
    EXPECT_EQ(ini.get("other", "sr"), "16000");
    EXPECT_EQ(ini.get("DF", "sr"), std::nullopt);
    EXPECT_EQ(ini.get("df", "missing"), std::nullopt);
    EXPECT_EQ(ini.sections().size(), 2u);
}

TEST(IniTest, MalformedTextIsRejectedWithItsLine) {
    struct Case {
        const char* text;
        std::size_t line;
        const char* reason;
    };
    const Case cases[] = {
        {"[df]\nsr 48000\n", 2, "expected '[section]' or 'key = value'"},
        {"[df\nsr = 1\n", 1, "missing ']' after section name"},
        {"[df] x\n", 1, "unexpected text after section name"},
        {"[ ]\n", 1, "empty section name"},
        {"\n\n = 3\n", 3, "empty key"},
        {"a = \"open\n", 1, "unterminated quote"},
        {"a = 'open\n", 1, "unterminated quote"},
        {"a = b\\\n", 1, "dangling escape at end of line"},
        {"a = \\q\n", 1, "unknown escape \\q"},
        {"a = \xC3\x28\n", 1, "text is not valid UTF-8"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        try {
            Ini::parse(c.text);
            ADD_FAILURE() << "parsed";
        } catch (const IniError& error) {
            EXPECT_EQ(error.line(), c.line);
            EXPECT_EQ(error.reason(), c.reason);
        }
    }
}

TEST(IniTest, EmptyTextIsAnEmptyDocument) {
    EXPECT_TRUE(Ini::parse("").empty());
    EXPECT_TRUE(Ini::parse("# only a comment\n\n").empty());
}

}  // namespace
}  // namespace korvel
