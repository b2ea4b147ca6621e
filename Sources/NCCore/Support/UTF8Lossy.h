#pragma once

#include <string>
#include <string_view>

namespace wexlo {

// Returns the bytes as UTF-8 with every ill-formed sequence replaced by U+FFFD.
std::string decodeUTF8Lossy(std::string_view bytes);

}  // namespace wexlo
