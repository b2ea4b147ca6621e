#pragma once

#include <optional>
#include <string>

#include <QVariantMap>

namespace wexlo {

// The value under `key` only when it is a string, as the bundle-settings readers require.
inline std::optional<std::string> infoString(const QVariantMap& info, const char* key) {
    const auto it = info.find(QString::fromLatin1(key));
    if (it == info.end() || it->typeId() != QMetaType::QString) return std::nullopt;
    return it->toString().toStdString();
}

}  // namespace wexlo
