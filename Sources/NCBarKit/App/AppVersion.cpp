#include "NCBarKit/App/AppVersion.h"

#include <QString>

#include "NCBarKit/Bundle/InfoDictionary.h"

namespace wexlo::AppVersion {

namespace {

std::string trimmed(const std::optional<std::string>& value) {
    if (!value) return {};
    return QString::fromStdString(*value).trimmed().toStdString();
}

}  // namespace

std::string displayString(const QVariantMap& infoDictionary) {
    return displayString(infoString(infoDictionary, "CFBundleShortVersionString"),
                         infoString(infoDictionary, "CFBundleVersion"));
}

std::string displayString(const std::optional<std::string>& shortVersion, const std::optional<std::string>& build) {
    const std::string version = trimmed(shortVersion);
    if (version.empty()) return "Version dev";
    const std::string number = trimmed(build);
    return number.empty() ? "Version " + version : "Version " + version + " (" + number + ")";
}

}  // namespace wexlo::AppVersion
