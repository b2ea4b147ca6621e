#pragma once

#include "korvel/Log.h"
#include "korvel/LogChannel.h"

namespace korvel {

// Process-wide logger installed by df_create: forwards the library's own records, up to its
// level, into the channel whose receiver the first logging handle keeps.
class DfLogger final : public log::Logger {
public:
    DfLogger(log::LogSender sender, log::Level level) : sender_(std::move(sender)), level_(level) {}

    // Only records at or below the level whose target lies in the library's module tree.
    bool enabled(const log::Metadata& metadata) const override;
    // When the receiver is gone the record goes to stdout as "DfDataloader | LEVEL | text".
    void log(const log::Record& record) override;
    void flush() override {}

private:
    log::LogSender sender_;
    log::Level level_;
};

}  // namespace korvel
