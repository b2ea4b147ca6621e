#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "korvel/Log.h"

namespace korvel::test {

struct Captured {
    log::Level level;
    std::string target;
    std::string message;
};

// Keeps every record; installed once per process with the maximum level at trace.
class CaptureLogger final : public log::Logger {
public:
    bool enabled(const log::Metadata&) const override { return true; }
    void log(const log::Record& record) override;
    void flush() override {}

    std::vector<Captured> take();
    std::vector<std::string> messages(log::Level level);

private:
    std::mutex mutex_;
    std::vector<Captured> records_;
};

// Installs on first use and drops whatever earlier tests left behind.
CaptureLogger& fresh_capture();

}  // namespace korvel::test
