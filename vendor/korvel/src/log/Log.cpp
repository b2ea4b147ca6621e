#include "korvel/Log.h"

#include <atomic>
#include <mutex>

namespace korvel::log {
namespace {

class NopLogger final : public Logger {
public:
    bool enabled(const Metadata&) const override { return false; }
    void log(const Record&) override {}
    void flush() override {}
};

NopLogger nop_logger;
std::atomic<Logger*> installed{nullptr};
std::mutex install_mutex;
std::atomic<std::uint8_t> max_level_value{static_cast<std::uint8_t>(LevelFilter::off)};

char lower(char c) noexcept { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool equals_ignoring_case(std::string_view a, std::string_view b) noexcept {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (lower(a[i]) != lower(b[i])) {
            return false;
        }
    }
    return true;
}

}  // namespace

std::string_view to_string(Level level) noexcept {
    switch (level) {
        case Level::error:
            return "ERROR";
        case Level::warn:
            return "WARN";
        case Level::info:
            return "INFO";
        case Level::debug:
            return "DEBUG";
        case Level::trace:
            return "TRACE";
    }
    return "?";
}

std::optional<Level> parse_level(std::string_view text) noexcept {
    for (Level level : {Level::error, Level::warn, Level::info, Level::debug, Level::trace}) {
        if (equals_ignoring_case(text, to_string(level))) {
            return level;
        }
    }
    return std::nullopt;
}

bool set_logger(std::unique_ptr<Logger> logger) {
    if (!logger) {
        return false;
    }
    std::lock_guard lock(install_mutex);
    if (installed.load(std::memory_order_relaxed) != nullptr) {
        return false;
    }
    // Never freed: records may still be emitted while static objects are torn down.
    installed.store(logger.release(), std::memory_order_release);
    return true;
}

Logger& logger() noexcept {
    Logger* current = installed.load(std::memory_order_acquire);
    return current != nullptr ? *current : nop_logger;
}

void set_max_level(LevelFilter level) noexcept {
    max_level_value.store(static_cast<std::uint8_t>(level), std::memory_order_relaxed);
}

LevelFilter max_level() noexcept { return static_cast<LevelFilter>(max_level_value.load(std::memory_order_relaxed)); }

bool level_enabled(Level level) noexcept {
    return static_cast<std::uint8_t>(level) <= max_level_value.load(std::memory_order_relaxed);
}

void emit(Level level, std::string_view target, std::string_view message, const char* file, std::uint32_t line) {
    if (!level_enabled(level)) {
        return;
    }
    Logger& sink = logger();
    const Metadata metadata{level, target};
    if (!sink.enabled(metadata)) {
        return;
    }
    Record record{metadata, message, target, std::nullopt, line};
    if (file != nullptr) {
        record.file = std::string_view(file);
    }
    sink.log(record);
}

}  // namespace korvel::log
