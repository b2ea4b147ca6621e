/*
 * Forwards log records from this library's own targets into a log channel, and prints them to
 * stdout when send() reports that the receiver is gone. log() filters through enabled() before it
 * builds a message.
 */
#include "korvel/DfLogger.h"

#include <cstdio>
#include <string>

namespace korvel {
namespace {
constexpr std::string_view module_prefix = "korvel:";
}

bool DfLogger::enabled(const log::Metadata& metadata) const {
    return metadata.level <= level_ && metadata.target.size() >= module_prefix.size() &&
           metadata.target.starts_with(module_prefix);
}

void DfLogger::log(const log::Record& record) {
    if (!enabled(record.metadata)) return;
    std::optional<std::string> module;
    if (record.module_path) {
        std::string path(*record.module_path);
        constexpr std::string_view noise = "::reexport_dataset_modules:";
        // Erasing moves the tail to position at, so the search resumes there without stepping
        // forward.
        for (size_t at = path.find(noise); at != std::string::npos; at = path.find(noise, at)) {
            path.erase(at, noise.size());
        }
        module = std::move(path);
    }
    log::LogMessage message{record.metadata.level, std::string(record.message), std::move(module), record.line};
    // Passes a copy, because the fallback print still reads message.
    if (!sender_.send(message)) {
        std::printf("DfDataloader | %.*s | %s\n", static_cast<int>(log::to_string(message.level).size()),
                    log::to_string(message.level).data(), message.text.c_str());
    }
}

}  // namespace korvel
