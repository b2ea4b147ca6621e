#include "NCBarKit/Logging/CapturingLogSink.h"

namespace wexlo {

void CapturingLogSink::write(LogCategory category, std::string_view message) {
    std::lock_guard lock(mutex_);
    lines_.push_back({category, std::string(message)});
}

std::vector<CapturingLogSink::Line> CapturingLogSink::lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
}

std::vector<std::string> CapturingLogSink::messages(LogCategory category) const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> result;
    for (const Line& line : lines_) {
        if (line.category == category) {
            result.push_back(line.message);
        }
    }
    return result;
}

void CapturingLogSink::clear() {
    std::lock_guard lock(mutex_);
    lines_.clear();
}

}  // namespace wexlo
