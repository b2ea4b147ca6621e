#pragma once

#include <memory>
#include <string_view>

#include "NCBarKit/Logging/LogSink.h"

namespace wexlo {

// One category's diagnostic log, as the controllers take it: a callable that writes one line.
// Without a sink of its own it writes to the process-wide sink current at the time of writing.
class DiagnosticLog {
public:
    explicit DiagnosticLog(LogCategory category, std::shared_ptr<LogSink> sink = nullptr)
        : category_(category), sink_(std::move(sink)) {}

    void operator()(std::string_view message) const {
        (sink_ ? sink_ : LogSink::standard())->write(category_, message);
    }

    LogCategory category() const { return category_; }

private:
    LogCategory category_;
    std::shared_ptr<LogSink> sink_;
};

inline DiagnosticLog sendDiagnosticLog() { return DiagnosticLog(LogCategory::send); }
inline DiagnosticLog recvDiagnosticLog() { return DiagnosticLog(LogCategory::recv); }
inline DiagnosticLog speakerIODiagnosticLog() { return DiagnosticLog(LogCategory::speakerIO); }
inline DiagnosticLog appDiagnosticLog() { return DiagnosticLog(LogCategory::app); }

}  // namespace wexlo
