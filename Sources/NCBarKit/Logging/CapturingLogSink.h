#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "NCBarKit/Logging/LogSink.h"

namespace wexlo {

// Keeps every line for tests to compare.
class CapturingLogSink final : public LogSink {
public:
    struct Line {
        LogCategory category;
        std::string message;
        bool operator==(const Line&) const = default;
    };

    void write(LogCategory category, std::string_view message) override;

    std::vector<Line> lines() const;
    // The messages of one category, in order.
    std::vector<std::string> messages(LogCategory category) const;
    void clear();

private:
    mutable std::mutex mutex_;
    std::vector<Line> lines_;
};

}  // namespace wexlo
