#include <gtest/gtest.h>

#include "NCBarKit/App/AppVersion.h"
#include "NCBarKit/Bundle/BundleInfo.h"

namespace wexlo {
namespace {

struct VersionCase {
    std::optional<std::string> shortVersion;
    std::optional<std::string> build;
    const char* expected;
};

TEST(AppVersion, DisplayStringForms) {
    const VersionCase cases[] = {
        {"1.0.0", "1", "Version 1.0.0 (1)"}, {" 1.0.0\n", "\t1 ", "Version 1.0.0 (1)"},
        {"1.0.0", " \n", "Version 1.0.0"},   {"1.0.0", std::nullopt, "Version 1.0.0"},
        {" \n", "1", "Version dev"},         {std::nullopt, "1", "Version dev"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(AppVersion::displayString(c.shortVersion, c.build), c.expected)
            << (c.shortVersion ? *c.shortVersion : "<none>");
    }
}

TEST(AppVersion, ReadsOnlyStringValuesOfTheInfoDictionary) {
    EXPECT_EQ(AppVersion::displayString(QVariantMap{{"CFBundleShortVersionString", 2}, {"CFBundleVersion", "7"}}),
              "Version dev");
    EXPECT_EQ(AppVersion::displayString(QVariantMap{{"CFBundleShortVersionString", "2.1"}, {"CFBundleVersion", 7}}),
              "Version 2.1");
}

TEST(AppVersion, BundleSettingsCarryTheProjectVersion) {
    const QVariantMap info = BundleInfo::infoDictionary();
    EXPECT_EQ(info.value("CFBundleIdentifier").toString(), "jp.orvane7.wexlo");
    EXPECT_EQ(info.value("CFBundleExecutable").toString(), "wexlo-bar");
    EXPECT_EQ(AppVersion::displayString(info), "Version 1.0.0 (1)");
}

}  // namespace
}  // namespace wexlo
