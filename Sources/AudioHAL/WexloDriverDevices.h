#pragma once

namespace wexlo::hal::WexloDriverDevices {

// The devices the Wexlo driver creates, as every backend lists them. The one place their
// identities are spelled; the driver's server configuration must agree.
inline constexpr const char* micUID = "WexloMic_UID";
inline constexpr const char* micName = "Wexlo Mic";
inline constexpr const char* speakerUID = "WexloSpeaker_UID";
inline constexpr const char* speakerName = "Wexlo Speaker";
inline constexpr const char* appIOUID = "WexloAppIO_UID";
inline constexpr const char* appIOName = "Wexlo App IO";

}  // namespace wexlo::hal::WexloDriverDevices
