#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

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
    store.setString("send.inputUID",
                    "bad\xff"
                    "byte");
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

// Every warning the store gives, in order.
struct Warnings {
    std::vector<std::string> lines;
    JsonSettingsStore::Warn sink() {
        return [this](const std::string& line) { lines.push_back(line); };
    }
};

size_t entryCount(const fs::path& directory) {
    return static_cast<size_t>(std::distance(fs::directory_iterator(directory), fs::directory_iterator()));
}

TEST_F(JsonSettingsStoreTest, UnusableFilesAreSetAsideUnderNamesNoEarlierCopyHolds) {
    // 200,000 levels once crashed the first rewrite; the size case is one byte over the limit.
    const std::string deep = R"({"nc.mode":1,"x":)" + std::string(200000, '[') + std::string(200000, ']') + "}";
    const std::string prefix = R"({"pad":")";
    const std::string large =
        prefix + std::string(JsonSettingsStore::maximumFileBytes + 1 - prefix.size() - 2, 'x') + "\"}";
    ASSERT_EQ(large.size(), JsonSettingsStore::maximumFileBytes + 1);
    const std::string nestedAtTheLimit = std::string(JsonSettingsStore::maximumNesting - 1, '[') +
                                         std::string(JsonSettingsStore::maximumNesting - 1, ']');
    struct Case {
        std::string bytes;
        std::string problem;
        const char* setAsideAs;
    };
    const Case cases[] = {
        {deep, "nest deeper than 64 levels", "settings.json.corrupt"},
        {large, "are larger than 1 MiB", "settings.json.corrupt-2"},
        {R"({"send.suppress": tr)", "are not a JSON object", "settings.json.corrupt-3"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.setAsideAs);
        writeFile(file, c.bytes);
        Warnings warnings;
        JsonSettingsStore store(file, warnings.sink());
        const fs::path aside = file.parent_path() / c.setAsideAs;
        EXPECT_EQ(warnings.lines, Strings{"settings " + file.string() + " " + c.problem + "; moved to " +
                                          aside.string() + "; starting with empty settings"});
        EXPECT_TRUE(store.document().empty());
        EXPECT_EQ(readFile(aside), c.bytes);

        // The launch's first rewrite is small and quick again.
        store.remove("nc.mode");
        store.setBool("send.suppress", true);
        EXPECT_TRUE(store.lastWriteSucceeded());
        EXPECT_LT(fs::file_size(file), 100u);
        EXPECT_EQ(JsonSettingsStore(file).boolValue("send.suppress"), true);
    }
    // Every earlier copy is still there as it was.
    EXPECT_EQ(readFile(file.parent_path() / "settings.json.corrupt"), deep);
    EXPECT_EQ(entryCount(file.parent_path()), 4u);

    // Just inside the limit the file is read, as an object would be.
    writeFile(file, R"({"send.suppress":false,"x":)" + nestedAtTheLimit + "}");
    Warnings quiet;
    EXPECT_EQ(JsonSettingsStore(file, quiet.sink()).boolValue("send.suppress"), false);
    EXPECT_TRUE(quiet.lines.empty());
}

TEST_F(JsonSettingsStoreTest, WhatCannotBeReadWithoutBlockingIsLeftAloneAndTheStoreWorksInMemory) {
    const std::string leftAlone = "; the file is left untouched and changes are kept only until Wexlo quits";
    struct Case {
        const char* name;
        std::function<void()> make;
        std::function<bool()> unchanged;
        std::string warning;
    };
    const Case cases[] = {
        {"fifo", [&] { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); },
         [&] { return fs::is_fifo(fs::symlink_status(file)); },
         "settings " + file.string() + " is not a regular file" + leftAlone},
        {"link to /dev/zero", [&] { fs::create_symlink("/dev/zero", file); },
         [&] { return fs::read_symlink(file) == "/dev/zero"; },
         "settings " + file.string() + " is not a regular file" + leftAlone},
        {"directory", [&] { fs::create_directory(file); }, [&] { return fs::is_directory(fs::symlink_status(file)); },
         "settings " + file.string() + " is not a regular file" + leftAlone},
        {"link to itself", [&] { fs::create_symlink("settings.json", file); },
         [&] { return fs::read_symlink(file) == "settings.json"; },
         "cannot read settings " + file.string() + " (Too many levels of symbolic links)" + leftAlone},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(file.parent_path());
        fs::create_directories(file.parent_path());
        c.make();
        Warnings warnings;
        JsonSettingsStore store(file, warnings.sink());
        EXPECT_TRUE(store.isMemoryOnly());
        store.setBool("send.suppress", true);
        store.setStringArray("send.inputHistory", {"mic"});
        EXPECT_EQ(store.boolValue("send.suppress"), true);
        EXPECT_EQ(warnings.lines, Strings{c.warning});
        EXPECT_TRUE(c.unchanged());
        EXPECT_EQ(entryCount(file.parent_path()), 1u);
    }
}

TEST_F(JsonSettingsStoreTest, AFileThatCannotBeReadIsNeverReplaced) {
    const std::string bytes = R"({"send.suppress": false})";
    writeFile(file, bytes);
    fs::permissions(file, fs::perms::none);
    // Open to all, so that a store that wrote anyway would succeed in replacing the file.
    fs::permissions(directory.path(), fs::perms::all);
    fs::permissions(file.parent_path(), fs::perms::all);
    EXPECT_EXIT(
        {
            // Root reads any file, so the store runs as nobody there.
            if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) std::_Exit(3);
            JsonSettingsStore store(file);
            store.setBool("send.suppress", true);
            store.setBool("recv.suppress", true);
            std::_Exit(store.isMemoryOnly() && store.boolValue("send.suppress") == true ? 0 : 1);
        },
        ::testing::ExitedWithCode(0),
        "^warning: cannot read settings .*/settings.json \\(Permission denied\\); the file is left untouched "
        "and changes are kept only until Wexlo quits\n$");
    fs::permissions(file, fs::perms::owner_read);
    EXPECT_EQ(readFile(file), bytes);
    EXPECT_EQ(entryCount(file.parent_path()), 1u);
}

TEST_F(JsonSettingsStoreTest, ALinkedFileIsReplacedAtItsTargetAndTheLinkStays) {
    const fs::path dotfiles = directory.path() / "dotfiles";
    const fs::path target = dotfiles / "wexlo.json";
    const fs::path linkText = "../dotfiles/wexlo.json";
    writeFile(target, R"({"send.suppress": false})");
    fs::create_directories(file.parent_path());
    fs::create_symlink(linkText, file);

    {
        JsonSettingsStore store(file);
        EXPECT_EQ(store.boolValue("send.suppress"), false);
        store.setBool("send.suppress", true);
        EXPECT_TRUE(store.lastWriteSucceeded());
    }
    EXPECT_EQ(fs::read_symlink(file), linkText);
    EXPECT_EQ(JsonSettingsStore(target).boolValue("send.suppress"), true);
    EXPECT_EQ(entryCount(dotfiles), 1u);
    EXPECT_EQ(entryCount(file.parent_path()), 1u);

    // A target that is not there yet is created; one that does not parse is set aside beside it.
    fs::remove(target);
    JsonSettingsStore(file).setString("send.inputUID", "mic");
    EXPECT_EQ(fs::read_symlink(file), linkText);
    EXPECT_EQ(JsonSettingsStore(target).stringValue("send.inputUID"), "mic");

    writeFile(target, "{");
    Warnings warnings;
    JsonSettingsStore store(file, warnings.sink());
    EXPECT_EQ(warnings.lines, Strings{"settings " + file.string() + " are not a JSON object; moved to " +
                                      (dotfiles / "wexlo.json.corrupt").string() + "; starting with empty settings"});
    EXPECT_EQ(readFile(dotfiles / "wexlo.json.corrupt"), "{");
    store.setBool("send.suppress", false);
    EXPECT_EQ(fs::read_symlink(file), linkText);
    EXPECT_EQ(JsonSettingsStore(target).boolValue("send.suppress"), false);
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
