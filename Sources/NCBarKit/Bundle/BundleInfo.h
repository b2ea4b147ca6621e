#pragma once

#include <QVariantMap>

namespace wexlo::BundleInfo {

// The application's bundle settings, generated from the build's project version.
extern const char* const identifier;    // "jp.orvane7.wexlo"
extern const char* const name;          // "Wexlo"
extern const char* const executable;    // "wexlo-bar"
extern const char* const shortVersion;  // e.g. "1.0.0"
extern const char* const buildNumber;   // e.g. "1"
extern const char* const microphoneUsageDescription;

// The same as an information dictionary keyed like the platform's property list.
QVariantMap infoDictionary();

}  // namespace wexlo::BundleInfo
