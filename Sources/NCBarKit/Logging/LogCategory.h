#pragma once

#include <string_view>

namespace wexlo {

// The diagnostic log's categories.
// `app` carries the application's own lifecycle lines (launch, termination, visibility).
enum class LogCategory { send, recv, speakerIO, app };

constexpr std::string_view logCategoryName(LogCategory category) {
    switch (category) {
        case LogCategory::send:
            return "send";
        case LogCategory::recv:
            return "recv";
        case LogCategory::speakerIO:
            return "speaker-io";
        case LogCategory::app:
            return "app";
    }
    return "";
}

// The subsystem every diagnostic line is filed under (the application identifier).
inline constexpr std::string_view logSubsystem = "jp.orvane7.wexlo";

}  // namespace wexlo
