#pragma once

#include <cstdint>

#include "AudioHAL/FourCharCode.h"

namespace wexlo::hal {

// Every audio object (system, plug-in, device) is named by a 32-bit ID. IDs are not stable:
// a device that is removed and comes back, or any device after a server restart, gets a new one.
using ObjectID = uint32_t;

inline constexpr ObjectID kUnknownObject = 0;
inline constexpr ObjectID kSystemObject = 1;

using PropertySelector = FourCharCode;
using PropertyScope = FourCharCode;
using PropertyElement = uint32_t;

inline constexpr PropertyScope kScopeGlobal = fourCharCode("glob");
inline constexpr PropertyScope kScopeInput = fourCharCode("inpt");
inline constexpr PropertyScope kScopeOutput = fourCharCode("outp");
inline constexpr PropertyElement kElementMain = 0;

// Wildcards match any value in a listener's address.
inline constexpr PropertySelector kSelectorWildcard = fourCharCode("****");
inline constexpr PropertyScope kScopeWildcard = fourCharCode("****");
inline constexpr PropertyElement kElementWildcard = 0xFFFFFFFFu;

struct PropertyAddress {
    PropertySelector selector = 0;
    PropertyScope scope = kScopeGlobal;
    PropertyElement element = kElementMain;

    friend constexpr bool operator==(const PropertyAddress&, const PropertyAddress&) = default;
};

// True when a listener registered for `pattern` hears about `changed`.
constexpr bool addressMatches(const PropertyAddress& pattern, const PropertyAddress& changed) {
    return (pattern.selector == kSelectorWildcard || pattern.selector == changed.selector) &&
           (pattern.scope == kScopeWildcard || pattern.scope == changed.scope) &&
           (pattern.element == kElementWildcard || pattern.element == changed.element);
}

}  // namespace wexlo::hal
