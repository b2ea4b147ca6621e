#include "NCBarKit/Logging/JournalLogSink.h"

#include <sys/stat.h>
#include <systemd/sd-journal.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <string>

namespace wexlo {

namespace {

bool journalSocketExists() {
    struct stat info {};
    return ::stat("/run/systemd/journal/socket", &info) == 0 && S_ISSOCK(info.st_mode);
}

}  // namespace

JournalLogSink::JournalLogSink() : journalPresent_(journalSocketExists()) {}

void JournalLogSink::write(LogCategory category, std::string_view message) {
    if (journalPresent_ && message.size() <= static_cast<size_t>(INT_MAX)) {
        const std::string_view name = logCategoryName(category);
        // Level "notice": the default level of the diagnostic lines.
        const int sent =
            sd_journal_send("MESSAGE=%.*s", static_cast<int>(message.size()), message.data(), "PRIORITY=5",
                            "SYSLOG_IDENTIFIER=wexlo", "SUBSYSTEM=%.*s", static_cast<int>(logSubsystem.size()),
                            logSubsystem.data(), "CATEGORY=%.*s", static_cast<int>(name.size()), name.data(), nullptr);
        if (sent >= 0) {
            return;
        }
    }
    writeToStandardError(category, message);
}

void JournalLogSink::writeToStandardError(LogCategory category, std::string_view message) {
    std::string line = "wexlo[";
    line += logCategoryName(category);
    line += "]: ";
    line += message;
    line += '\n';
    // One write per line so lines of different threads do not interleave.
    size_t done = 0;
    while (done < line.size()) {
        const ssize_t n = ::write(STDERR_FILENO, line.data() + done, line.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return;
        }
        done += static_cast<size_t>(n);
    }
}

}  // namespace wexlo
