#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "NCBarKit/LoginItem/LaunchAtLoginController.h"
#include "NCBarKit/LoginItem/XdgAutostartLoginItem.h"
#include "../Support/QtTestSupport.h"

namespace wexlo {
namespace {

namespace fs = std::filesystem;

std::string readFile(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

int validate(const fs::path& entry) {
    return std::system(("desktop-file-validate '" + entry.string() + "' >&2").c_str());
}

class CountingLoginItem final : public LoginItemManaging {
public:
    bool isEnabled() const override { return enabled; }
    void setEnabled(bool value) override {
        ++calls;
        if (fail) throw std::runtime_error("refused");
        enabled = value;
    }
    bool enabled = false;
    bool fail = false;
    int calls = 0;
};

TEST(LaunchAtLogin, WritesAValidAutostartEntryAndRemovesItOnDisable) {
    testing::TemporaryDirectory dir;
    LaunchAtLoginController controller(true, std::make_shared<XdgAutostartLoginItem>("/opt/wexlo/bin/wexlo-bar"));
    EXPECT_FALSE(controller.isEnabled());
    controller.setEnabled(true);
    const fs::path entry = dir.path() / "config" / "autostart" / "jp.orvane7.wexlo.desktop";
    ASSERT_TRUE(fs::exists(entry));
    EXPECT_TRUE(controller.isEnabled());
    EXPECT_FALSE(controller.needsApproval());
    EXPECT_EQ(validate(entry), 0);
    EXPECT_NE(readFile(entry).find("\nExec=/opt/wexlo/bin/wexlo-bar\n"), std::string::npos);

    controller.toggle();
    EXPECT_FALSE(fs::exists(entry));
    EXPECT_FALSE(controller.isEnabled());
    controller.setEnabled(false);  // already gone: fine
    EXPECT_FALSE(controller.isEnabled());

    // A session that marked the entry disabled is read as disabled.
    controller.setEnabled(true);
    std::ofstream(entry, std::ios::app) << "Hidden=true\n";
    controller.refresh();
    EXPECT_FALSE(controller.isEnabled());
}

TEST(LaunchAtLogin, QuotesAnUnusualProgramPath) {
    testing::TemporaryDirectory dir;
    struct Case {
        std::string path;
        std::string exec;
    } cases[] = {
        {"/home/a b/bin/wexlo-bar", "Exec=\"/home/a b/bin/wexlo-bar\""},
        {"/opt/100%/bin/wexlo-bar", "Exec=/opt/100%%/bin/wexlo-bar"},
        {"/opt/$x \"q\"/bin/w", "Exec=\"/opt/\\\\$x \\\\\"q\\\\\"/bin/w\""},
        {"/opt/back\\slash/w", "Exec=\"/opt/back\\\\\\\\slash/w\""},
    };
    for (const auto& c : cases) {
        XdgAutostartLoginItem item(c.path);
        item.setEnabled(true);
        const fs::path entry = XdgAutostartLoginItem::entryPath();
        EXPECT_NE(readFile(entry).find("\n" + c.exec + "\n"), std::string::npos) << readFile(entry);
        EXPECT_EQ(validate(entry), 0) << c.path;
    }
    EXPECT_THROW(XdgAutostartLoginItem::entryText("/opt/line\nbreak"), std::runtime_error);
}

TEST(LaunchAtLogin, OutsideAnInstalledPrefixNothingIsTouched) {
    auto service = std::make_shared<CountingLoginItem>();
    service->enabled = true;
    LaunchAtLoginController controller(false, service);
    EXPECT_FALSE(controller.isAvailable());
    EXPECT_FALSE(controller.isEnabled());
    controller.setEnabled(true);
    controller.toggle();
    EXPECT_EQ(service->calls, 0);
    EXPECT_FALSE(controller.isEnabled());
    EXPECT_FALSE(controller.needsApproval());
}

TEST(LaunchAtLogin, AFailureIsDroppedAndTheStateReadBack) {
    auto service = std::make_shared<CountingLoginItem>();
    service->fail = true;
    LaunchAtLoginController controller(true, service);
    controller.setEnabled(true);
    EXPECT_EQ(service->calls, 1);
    EXPECT_FALSE(controller.isEnabled());

    testing::TemporaryDirectory dir;
    std::ofstream(dir.path() / "config" / "autostart") << "a file where the folder should be";
    LaunchAtLoginController real(true, std::make_shared<XdgAutostartLoginItem>("/usr/bin/wexlo-bar"));
    real.setEnabled(true);
    EXPECT_FALSE(real.isEnabled());
}

}  // namespace
}  // namespace wexlo
