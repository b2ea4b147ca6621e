#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "korvel/Log.h"

namespace korvel::log {
namespace {

class CountingLogger final : public Logger {
public:
    explicit CountingLogger(Level level) : level_(level) {}
    bool enabled(const Metadata& m) const override { return m.level <= level_ && m.target.starts_with("korvel:"); }
    void log(const Record& record) override {
        std::lock_guard lock(mutex);
        messages.emplace_back(record.message);
        last_line = record.line;
        last_module = record.module_path ? std::string(*record.module_path) : "";
    }
    void flush() override {}

    Level level_;
    std::mutex mutex;
    std::vector<std::string> messages;
    std::optional<std::uint32_t> last_line;
    std::string last_module;
};

// Every test in this file shares one process-wide logger; whichever test runs first installs
// it from several threads at once, and exactly one of them may win.
CountingLogger& installed_logger() {
    static CountingLogger* winner = [] {
        std::atomic<int> wins{0};
        std::vector<CountingLogger*> candidates(4);
        std::vector<std::thread> threads;
        std::atomic<CountingLogger*> won{nullptr};
        for (int t = 0; t < 4; ++t) {
            threads.emplace_back([&] {
                auto logger = std::make_unique<CountingLogger>(Level::debug);
                CountingLogger* raw = logger.get();
                if (set_logger(std::move(logger))) {
                    wins.fetch_add(1);
                    won.store(raw);
                }
            });
        }
        for (auto& t : threads) {
            t.join();
        }
        EXPECT_EQ(wins.load(), 1);
        return won.load();
    }();
    std::lock_guard lock(winner->mutex);
    winner->messages.clear();
    return *winner;
}

TEST(LogTest, OnlyTheFirstLoggerIsInstalled) {
    CountingLogger& first = installed_logger();
    EXPECT_EQ(&logger(), &first);
    EXPECT_FALSE(set_logger(std::make_unique<CountingLogger>(Level::trace)));
    EXPECT_FALSE(set_logger(nullptr));
    EXPECT_EQ(&logger(), &first);
}

TEST(LogTest, MaxLevelGatesBeforeTheMessageIsBuilt) {
    CountingLogger& sink = installed_logger();
    int built = 0;
    auto message = [&] {
        ++built;
        return std::string("built");
    };
    set_max_level(LevelFilter::warn);
    KORVEL_LOG(Level::info, "korvel::test", message());
    EXPECT_EQ(built, 0);
    KORVEL_LOG(Level::warn, "korvel::test", message());
    EXPECT_EQ(built, 1);
    set_max_level(LevelFilter::off);
    KORVEL_LOG(Level::error, "korvel::test", message());
    EXPECT_EQ(built, 1);
    EXPECT_EQ(sink.messages, std::vector<std::string>{"built"});
    EXPECT_EQ(sink.last_module, "korvel::test");
    EXPECT_TRUE(sink.last_line.has_value());
}

TEST(LogTest, LoggerDecidesAfterTheMaxLevel) {
    CountingLogger& sink = installed_logger();
    set_max_level(LevelFilter::trace);
    EXPECT_TRUE(level_enabled(Level::trace));
    KORVEL_LOG(Level::trace, "korvel::test", "too detailed for the logger");
    KORVEL_LOG(Level::info, "other::crate", "not the library's");
    KORVEL_LOG(Level::debug, "korvel::test", "kept");
    EXPECT_EQ(sink.messages, std::vector<std::string>{"kept"});
    set_max_level(LevelFilter::off);
}

TEST(LogTest, RecordsFromManyThreadsAllArrive) {
    CountingLogger& sink = installed_logger();
    set_max_level(LevelFilter::info);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([] {
            for (int i = 0; i < 100; ++i) {
                KORVEL_LOG(Level::info, "korvel::test", "x");
            }
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    set_max_level(LevelFilter::off);
    EXPECT_EQ(sink.messages.size(), 400u);
}

TEST(LogTest, LevelNames) {
    EXPECT_EQ(parse_level("error"), Level::error);
    EXPECT_EQ(parse_level("WARN"), Level::warn);
    EXPECT_EQ(parse_level("Info"), Level::info);
    EXPECT_EQ(parse_level("dEbUg"), Level::debug);
    EXPECT_EQ(parse_level("trace"), Level::trace);
    for (const char* bad : {"", "off", "warning", "info ", "verbose"}) {
        EXPECT_EQ(parse_level(bad), std::nullopt) << bad;
    }
    EXPECT_EQ(to_string(Level::warn), "WARN");
}

}  // namespace
}  // namespace korvel::log
