#pragma once

#include <memory>
#include <string_view>

#include "NCBarKit/Logging/LogCategory.h"

namespace wexlo {

// Where diagnostic lines end up. Any thread except realtime ones; lines are written as they are,
// never interpreted as a format.
class LogSink {
public:
    virtual ~LogSink() = default;
    virtual void write(LogCategory category, std::string_view message) = 0;

    // The process-wide sink: the system journal unless replaced (tests capture with it).
    static std::shared_ptr<LogSink> standard();
    // Installs `sink` (null: the journal again) and returns the one it replaces.
    static std::shared_ptr<LogSink> replaceStandard(std::shared_ptr<LogSink> sink);
};

}  // namespace wexlo
