/*
 * Stores copies of log records under a mutex, so that a test can call fresh_capture(), run code
 * that logs, and then read back what was said.
 */
#include "CaptureLogger.h"

#include <memory>
#include <utility>

namespace korvel::test {

void CaptureLogger::log(const log::Record& record) {
    std::lock_guard lock(mutex_);
    records_.push_back({record.metadata.level, std::string(record.metadata.target), std::string(record.message)});
}

std::vector<Captured> CaptureLogger::take() {
    std::lock_guard lock(mutex_);
    // The exchange returns the records and leaves an empty list in one step under the lock.
    return std::exchange(records_, {});
}

std::vector<std::string> CaptureLogger::messages(log::Level level) {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const Captured& c : records_) {
        if (c.level == level) {
            out.push_back(c.message);
        }
    }
    return out;
}

CaptureLogger& fresh_capture() {
    static CaptureLogger* instance = [] {
        // Ownership goes to log::set_logger, so only the raw pointer is kept; the static
        // initializer runs once even with several threads.
        auto logger = std::make_unique<CaptureLogger>();
        CaptureLogger* raw = logger.get();
        log::set_logger(std::move(logger));
        log::set_max_level(log::LevelFilter::trace);
        return raw;
    }();
    instance->take();
    return *instance;
}

}  // namespace korvel::test
