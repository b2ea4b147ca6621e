#pragma once

#include <cstdint>

#include "AudioHAL/FourCharCode.h"

namespace wexlo::hal {

// Result of every platform call, like OSStatus: 0 is success, anything else names the failure.
using Status = int32_t;

inline constexpr Status kNoError = 0;

// Object and property errors (the same codes the platform uses, so logs read the same).
inline constexpr Status kUnknownObjectError = static_cast<Status>(fourCharCode("!obj"));
inline constexpr Status kUnknownPropertyError = static_cast<Status>(fourCharCode("who?"));
inline constexpr Status kBadPropertySizeError = static_cast<Status>(fourCharCode("!siz"));
inline constexpr Status kIllegalOperationError = static_cast<Status>(fourCharCode("nope"));
inline constexpr Status kBadDeviceError = static_cast<Status>(fourCharCode("!dev"));
inline constexpr Status kUnsupportedOperationError = static_cast<Status>(fourCharCode("unop"));
inline constexpr Status kNotRunningError = static_cast<Status>(fourCharCode("stop"));
inline constexpr Status kUnspecifiedError = static_cast<Status>(fourCharCode("what"));
inline constexpr Status kParameterError = -50;

// IO unit errors.
inline constexpr Status kInvalidPropertyError = -10879;
inline constexpr Status kInvalidParameterError = -10878;
inline constexpr Status kInvalidElementError = -10877;
inline constexpr Status kNoConnectionError = -10876;
inline constexpr Status kTooManyFramesToProcessError = -10874;
inline constexpr Status kFormatNotSupportedError = -10868;
inline constexpr Status kUninitializedError = -10867;
inline constexpr Status kInvalidScopeError = -10866;
inline constexpr Status kCannotDoInCurrentContextError = -10863;

}  // namespace wexlo::hal
