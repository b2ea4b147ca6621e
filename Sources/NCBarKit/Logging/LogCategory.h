#pragma once

#include <string_view>

namespace wexlo {

// The diagnostic log's categories.
enum class LogCategory { send, recv, speakerIO };

constexpr std::string_view logCategoryName(LogCategory category) {
    switch (category) {
        case LogCategory::send: return "send";
        case LogCategory::recv: return "recv";
        case LogCategory::speakerIO: return "speaker-io";
    }
    return "";
}

// The subsystem every diagnostic line is filed under (the application identifier).
inline constexpr std::string_view logSubsystem = "jp.orvane7.wexlo";

}  // namespace wexlo
