#include "NCBarKit/Logging/LogSink.h"

#include <atomic>

#include "NCBarKit/Logging/JournalLogSink.h"

namespace wexlo {

namespace {

std::atomic<std::shared_ptr<LogSink>>& installed() {
    static std::atomic<std::shared_ptr<LogSink>> sink{std::make_shared<JournalLogSink>()};
    return sink;
}

}  // namespace

std::shared_ptr<LogSink> LogSink::standard() { return installed().load(std::memory_order_acquire); }

std::shared_ptr<LogSink> LogSink::replaceStandard(std::shared_ptr<LogSink> sink) {
    if (!sink) {
        sink = std::make_shared<JournalLogSink>();
    }
    return installed().exchange(std::move(sink), std::memory_order_acq_rel);
}

}  // namespace wexlo
