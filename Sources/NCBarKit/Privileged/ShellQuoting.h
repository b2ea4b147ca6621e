#pragma once

#include <string>
#include <string_view>

namespace wexlo {

// One POSIX shell word holding `text` literally: wrapped in single quotes, each single quote
// written as '\''.
std::string shellQuote(std::string_view text);

}  // namespace wexlo
