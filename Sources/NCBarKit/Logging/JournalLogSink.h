#pragma once

#include "NCBarKit/Logging/LogSink.h"

namespace wexlo {

// The systemd journal, identifier "wexlo", with the subsystem and the category as the fields
// SUBSYSTEM and CATEGORY (`journalctl -t wexlo CATEGORY=send`). Without a journal, or when a
// line cannot be sent, the line goes to standard error as "wexlo[category]: message".
class JournalLogSink final : public LogSink {
public:
    JournalLogSink();
    void write(LogCategory category, std::string_view message) override;

    static void writeToStandardError(LogCategory category, std::string_view message);

private:
    const bool journalPresent_;
};

}  // namespace wexlo
