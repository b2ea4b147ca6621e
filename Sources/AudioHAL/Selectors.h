#pragma once

#include "AudioHAL/PropertyAddress.h"

// Property selectors and their value layouts. Strings are UTF-8 bytes without a terminator;
// the size of a string property is its byte length, 0 when the object has no such string.
// Qualifiers are passed the same way.
namespace wexlo::hal {

// System object.
// ObjectID[]: every visible device, in a stable order.
inline constexpr PropertySelector kPropertyDevices = fourCharCode("dev#");
// ObjectID, qualified by a UID string: the device with that UID (visible or hidden), 0 when none.
inline constexpr PropertySelector kPropertyTranslateUIDToDevice = fourCharCode("uidd");
// ObjectID, qualified by a bundle ID string: the plug-in object, 0 when no such plug-in is loaded.
inline constexpr PropertySelector kPropertyTranslateBundleIDToPlugIn = fourCharCode("bidp");
// ObjectID, settable: the system default input / output device (0 when there is none).
inline constexpr PropertySelector kPropertyDefaultInputDevice = fourCharCode("dIn ");
inline constexpr PropertySelector kPropertyDefaultOutputDevice = fourCharCode("dOut");
// ObjectID[]: every loaded plug-in.
inline constexpr PropertySelector kPropertyPlugInList = fourCharCode("plg#");
// ObjectID[]: one process object per client process of the server.
inline constexpr PropertySelector kPropertyProcessObjectList = fourCharCode("prs#");

// Devices.
// string: the persistent UID.
inline constexpr PropertySelector kPropertyDeviceUID = fourCharCode("uid ");
// string: the human-readable name (any object may have one).
inline constexpr PropertySelector kPropertyName = fourCharCode("lnam");
// uint32_t[] per scope (input or output): channels of each stream; size 0 when there is none.
inline constexpr PropertySelector kPropertyStreamConfiguration = fourCharCode("slay");
// double, settable, global scope: the device's nominal sample rate in Hz.
inline constexpr PropertySelector kPropertyNominalSampleRate = fourCharCode("nsrt");
// uint32_t, settable, global scope: the IO buffer size in frames; the device may grant another.
inline constexpr PropertySelector kPropertyBufferFrameSize = fourCharCode("fsiz");
// uint32_t[2] {minimum, maximum}: the buffer sizes the device accepts.
inline constexpr PropertySelector kPropertyBufferFrameSizeRange = fourCharCode("fsz#");
// uint32_t, non-zero while any client (in this process or another) runs IO on the device.
inline constexpr PropertySelector kPropertyDeviceIsRunningSomewhere = fourCharCode("gone");

// Process objects.
// int32_t: the process ID.
inline constexpr PropertySelector kPropertyProcessPID = fourCharCode("ppid");
// string: the bundle identifier, empty when the process has none.
inline constexpr PropertySelector kPropertyProcessBundleID = fourCharCode("pbid");
// ObjectID[] per scope (input or output): the devices the process does IO with.
inline constexpr PropertySelector kPropertyProcessDevices = fourCharCode("pdv#");
// uint32_t, non-zero while the process runs input / output IO.
inline constexpr PropertySelector kPropertyProcessIsRunningInput = fourCharCode("piri");
inline constexpr PropertySelector kPropertyProcessIsRunningOutput = fourCharCode("piro");

// Plug-ins.
// string: the bundle identifier of the plug-in.
inline constexpr PropertySelector kPropertyPlugInBundleID = fourCharCode("piid");
// string, settable, custom property of the Wexlo driver: "visible" or "hidden" (Mic and Speaker).
inline constexpr PropertySelector kPropertyWexloVisibility = fourCharCode("wvis");

}  // namespace wexlo::hal
