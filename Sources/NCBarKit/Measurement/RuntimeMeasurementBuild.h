#pragma once

#include <optional>
#include <string>

#include <QVariantMap>

namespace wexlo {

// Identity of the running build, computed once at start.
struct RuntimeMeasurementBuild {
    std::string executablePath;
    std::string executableFileSHA256AtStartup;
    std::optional<std::string> bundleIdentifier;
    std::optional<std::string> version;
    std::optional<std::string> buildNumber;

    // This process's executable and the compiled-in bundle settings. Throws MeasurementError.
    static RuntimeMeasurementBuild current();
    // The same for a given executable and information dictionary.
    static RuntimeMeasurementBuild describe(const std::string& executable, const QVariantMap& info);
};

}  // namespace wexlo
