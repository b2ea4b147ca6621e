#pragma once

#include <string>
#include <string_view>

namespace wexlo {

// Device names come in every script ("Écouteurs", "Наушники"): every letter is folded, not just
// ASCII, independent of the process locale. Ill-formed bytes are kept as they are.
std::string lowercased(std::string_view text);
bool equalsIgnoringCase(std::string_view a, std::string_view b);

}  // namespace wexlo
