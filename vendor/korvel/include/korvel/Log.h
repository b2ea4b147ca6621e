#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

// Small logging facade of the library. Code emits records with KORVEL_LOG; a host installs
// one process-wide Logger (at most once) and sets the maximum level. Until then every record
// is dropped after one relaxed atomic load.
//
// Targets are module paths in the library's own tree, "korvel::<module>" (for example
// "korvel::params"), so a logger can tell the library's records from anyone else's.
namespace korvel::log {

// Lower value = more severe. A record passes when level <= max_level().
enum class Level : std::uint8_t { error = 1, warn = 2, info = 3, debug = 4, trace = 5 };
// `off` drops everything; other values match Level.
enum class LevelFilter : std::uint8_t { off = 0, error = 1, warn = 2, info = 3, debug = 4, trace = 5 };

inline constexpr LevelFilter to_filter(Level level) noexcept { return static_cast<LevelFilter>(level); }

// "ERROR", "WARN", "INFO", "DEBUG", "TRACE".
std::string_view to_string(Level level) noexcept;
// The five level names in any letter case ("error", "Warn", "TRACE", ...); nullopt otherwise.
std::optional<Level> parse_level(std::string_view text) noexcept;

struct Metadata {
    Level level;
    std::string_view target;
};

struct Record {
    Metadata metadata;
    std::string_view message;
    std::optional<std::string_view> module_path;  // nullopt when unknown
    std::optional<std::string_view> file;
    std::optional<std::uint32_t> line;
};

class Logger {
public:
    virtual ~Logger() = default;
    virtual bool enabled(const Metadata& metadata) const = 0;
    virtual void log(const Record& record) = 0;
    virtual void flush() = 0;
};

// Installs the process-wide logger. Thread-safe; only the first call succeeds (returns true),
// later calls return false and destroy the logger they were given. The installed logger lives
// until the process ends.
bool set_logger(std::unique_ptr<Logger> logger);
// The installed logger, or one that is never enabled.
Logger& logger() noexcept;

void set_max_level(LevelFilter level) noexcept;
LevelFilter max_level() noexcept;

// Cheap check against the maximum level, without asking the logger.
bool level_enabled(Level level) noexcept;

// Hands a record to the logger when the level passes and the logger is enabled for it.
// `target` doubles as the module path.
void emit(Level level, std::string_view target, std::string_view message, const char* file, std::uint32_t line);

}  // namespace korvel::log

// KORVEL_LOG(korvel::log::Level::warn, "korvel::params", "text " + value);
// The message expression is only evaluated when the level passes the maximum level.
#define KORVEL_LOG(level, target, message)                                        \
    do {                                                                          \
        const ::korvel::log::Level korvel_log_level_ = (level);                   \
        if (::korvel::log::level_enabled(korvel_log_level_)) {                    \
            ::korvel::log::emit(korvel_log_level_, (target), (message), __FILE__, \
                                static_cast<std::uint32_t>(__LINE__));            \
        }                                                                         \
    } while (0)
