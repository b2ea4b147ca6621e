#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <functional>
#include <sstream>

#include "NCBarKit/Settings/JsonSettingsStore.h"
#include "TemporaryDirectory.h"

namespace wexlo {
namespace {

namespace fs = std::filesystem;
using Strings = std::vector<std::string>;

std::string readFile(const fs::path& file) {
    std::ifstream input(file, std::ios::binary);
    std::ostringstream bytes;
    bytes << input.rdbuf();
    return bytes.str();
}

void writeFile(const fs::path& file, const std::string& bytes) {
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << bytes;
}

class JsonSettingsStoreTest : public ::testing::Test {
protected:
    testing::TemporaryDirectory directory;
    const fs::path file = directory.path() / "jp.orvane7.wexlo" / "settings.json";
};

TEST_F(JsonSettingsStoreTest, EveryValueTypeSurvivesAReopen) {
    {
        JsonSettingsStore store(file);
        store.setBool("send.suppress", false);
        store.setBool("recovery.autoRecoveryAfterSleep", true);
        store.setString("send.inputUID", "usb-Yeti\"Nano\n");
        store.setStringArray("send.inputHistory", {"a", "b", "c"});
        store.setStringArray("recv.outputHistory", {});
        store.setString("nc.mode", "old");
        store.remove("nc.mode");
        EXPECT_TRUE(store.lastWriteSucceeded());
    }
    JsonSettingsStore reopened(file);
    EXPECT_EQ(reopened.boolValue("send.suppress"), false);
    EXPECT_EQ(reopened.boolValue("recovery.autoRecoveryAfterSleep"), true);
    EXPECT_EQ(reopened.stringValue("send.inputUID"), "usb-Yeti\"Nano\n");
    EXPECT_EQ(reopened.stringArray("send.inputHistory"), (Strings{"a", "b", "c"}));
    EXPECT_EQ(reopened.stringArray("recv.outputHistory"), Strings{});
    EXPECT_FALSE(reopened.contains("nc.mode"));
    // Only our file is left behind: every temporary file was renamed or removed.
    EXPECT_EQ(std::distance(fs::directory_iterator(file.parent_path()), fs::directory_iterator()), 1);
}

TEST_F(JsonSettingsStoreTest, AValueOfAnotherTypeReadsAsAbsentButStillExists) {
    writeFile(file, R"({"b": true, "s": "fixed", "n": 1, "a": ["x", "y"], "mixed": ["x", 2], "o": {"k": 1},
                        "nul": null})");
    JsonSettingsStore store(file);
    struct Case {
        const char* key;
        bool isBool, isString, isArray;
    };
    for (const Case& c : {Case{"b", true, false, false}, Case{"s", false, true, false}, Case{"n", false, false, false},
                          Case{"a", false, false, true}, Case{"mixed", false, false, false},
                          Case{"o", false, false, false}, Case{"nul", false, false, false}}) {
        SCOPED_TRACE(c.key);
        EXPECT_TRUE(store.contains(c.key));
        EXPECT_EQ(store.boolValue(c.key).has_value(), c.isBool);
        EXPECT_EQ(store.stringValue(c.key).has_value(), c.isString);
        EXPECT_EQ(store.stringArray(c.key).has_value(), c.isArray);
    }
    EXPECT_FALSE(store.contains("missing"));
    EXPECT_FALSE(store.stringValue("missing").has_value());
}

TEST_F(JsonSettingsStoreTest, AFileThatIsNotAJsonObjectIsSetAsideAndTheStoreStartsEmpty) {
    for (const std::string& bytes : {std::string(R"({"send.suppress": tr)"), std::string("[1, 2]"), std::string(""),
                                    std::string("\xff\xfe garbage")}) {
        SCOPED_TRACE(bytes);
        fs::remove(fs::path(file) += ".corrupt");
        writeFile(file, bytes);
        JsonSettingsStore store(file);
        EXPECT_FALSE(store.contains("send.suppress"));
        EXPECT_EQ(readFile(fs::path(file) += ".corrupt"), bytes);
        EXPECT_FALSE(fs::exists(file));

        store.setBool("send.suppress", true);
        EXPECT_EQ(JsonSettingsStore(file).boolValue("send.suppress"), true);
        EXPECT_EQ(readFile(fs::path(file) += ".corrupt"), bytes);
    }
}

TEST_F(JsonSettingsStoreTest, StringsThatAreNotUTF8AreStoredWithoutFailing) {
    JsonSettingsStore store(file);
    store.setString("send.inputUID", "bad\xff" "byte");
    EXPECT_TRUE(store.lastWriteSucceeded());
    EXPECT_TRUE(JsonSettingsStore(file).stringValue("send.inputUID").has_value());
}

TEST_F(JsonSettingsStoreTest, AFailedWriteKeepsTheValuesInMemoryAndLaterWritesRecover) {
    const fs::path blocker = directory.path() / "blocker";
    writeFile(blocker, "not a directory");
    const fs::path unwritable = blocker / "settings.json";
    JsonSettingsStore store(unwritable);
    store.setString("send.inputUID", "mic");
    EXPECT_FALSE(store.lastWriteSucceeded());
    EXPECT_EQ(store.stringValue("send.inputUID"), "mic");
    EXPECT_EQ(readFile(blocker), "not a directory");

    fs::remove(blocker);
    store.setBool("send.suppress", true);
    EXPECT_TRUE(store.lastWriteSucceeded());
    JsonSettingsStore reopened(unwritable);
    EXPECT_EQ(reopened.stringValue("send.inputUID"), "mic");
    EXPECT_EQ(reopened.boolValue("send.suppress"), true);
}

class ScopedEnvironment {
public:
    ScopedEnvironment(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name)) {
            old_ = old;
        }
        value ? ::setenv(name, value, 1) : ::unsetenv(name);
    }
    ~ScopedEnvironment() { old_ ? ::setenv(name_, old_->c_str(), 1) : ::unsetenv(name_); }

private:
    const char* name_;
    std::optional<std::string> old_;
};

TEST(JsonSettingsStoreLocation, FollowsXDGConfigHomeWithTheHomeConfigFallback) {
    ScopedEnvironment home("HOME", "/home/someone");
    struct Case {
        const char* xdg;
        const char* expected;
    };
    for (const Case& c : {Case{"/tmp/cfg", "/tmp/cfg/jp.orvane7.wexlo/settings.json"},
                          Case{nullptr, "/home/someone/.config/jp.orvane7.wexlo/settings.json"},
                          Case{"", "/home/someone/.config/jp.orvane7.wexlo/settings.json"},
                          Case{"relative/cfg", "/home/someone/.config/jp.orvane7.wexlo/settings.json"}}) {
        SCOPED_TRACE(c.xdg ? c.xdg : "(unset)");
        ScopedEnvironment xdg("XDG_CONFIG_HOME", c.xdg);
        EXPECT_EQ(JsonSettingsStore::standardLocation(), fs::path(c.expected));
    }
}

TEST(InMemorySettingsStore, StartsFromAnObjectOnly) {
    InMemorySettingsStore fromObject(nlohmann::json{{"send.suppress", true}});
    EXPECT_EQ(fromObject.boolValue("send.suppress"), true);
    InMemorySettingsStore fromArray(nlohmann::json::array({1, 2}));
    EXPECT_TRUE(fromArray.document().is_object());
    EXPECT_TRUE(fromArray.document().empty());
}

}  // namespace
}  // namespace wexlo
