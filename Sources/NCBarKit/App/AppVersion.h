#pragma once

#include <optional>
#include <string>

#include <QVariantMap>

namespace wexlo::AppVersion {

// "Version 1.0.0 (1)", "Version 1.0.0" without a build, "Version dev" without a version.
std::string displayString(const QVariantMap& infoDictionary);
std::string displayString(const std::optional<std::string>& shortVersion, const std::optional<std::string>& build);

}  // namespace wexlo::AppVersion
