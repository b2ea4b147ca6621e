#include "NCBarKit/Routes/RouteObject.h"

#include <string_view>
#include <utility>

#include "NCBarKit/Routes/RouteQtValues.h"

namespace wexlo {

namespace {
QString rawText(std::string_view raw) { return QString::fromUtf8(raw.data(), static_cast<qsizetype>(raw.size())); }
}  // namespace

RouteObject::RouteObject(const RouteTraits& traits, Dependencies dependencies, QObject* parent)
    : QObject(parent), RouteController(traits, std::move(dependencies)) {}

RouteObject::~RouteObject() = default;

QString RouteObject::selectedUIDValue() const { return RouteQtValues::text(selectedUID()); }

QString RouteObject::engineValue() const { return rawText(rawValue(engine())); }

void RouteObject::setEngineValue(const QString& engine) {
    if (auto kind = engineKindFromRawValue(engine.toStdString())) setEngine(*kind);
}

QVariantList RouteObject::devicesValue() const { return RouteQtValues::devices(devices()); }

QVariant RouteObject::statsValue() const { return RouteQtValues::stats(stats()); }

QString RouteObject::statusValue() const { return RouteQtValues::text(status()); }

QString RouteObject::latencyTextValue() const { return RouteQtValues::text(latencyText()); }

QString RouteObject::selectionPolicyValue() const { return rawText(rawValue(selectionPolicy())); }

QString RouteObject::followCaptionValue() const { return RouteQtValues::text(followCaption()); }

void RouteObject::setFollowCaptionValue(const QString& caption) {
    setFollowCaption(RouteQtValues::optionalText(caption));
}

QString RouteObject::migrationNoticeValue() const { return RouteQtValues::text(migrationNotice()); }

void RouteObject::selectDeviceUID(const QString& uid) { selectDevice(RouteQtValues::optionalText(uid)); }

void RouteObject::propertyChanged(Property property) {
    switch (property) {
        case Property::isRunning:
            emit isRunningChanged();
            break;
        case Property::suppressionEnabled:
            emit suppressionEnabledChanged();
            break;
        case Property::engine:
            emit engineChanged();
            break;
        case Property::stats:
            emit statsChanged();
            break;
        case Property::status:
            emit statusChanged();
            break;
        case Property::selectionPolicy:
            emit selectionPolicyChanged();
            break;
        case Property::followCaption:
            emit followCaptionChanged();
            break;
        case Property::migrationNotice:
            emit migrationNoticeChanged();
            break;
        case Property::selectedUID:
        case Property::devices:
        case Property::latencyText:
            routePropertyChanged(property);
            break;
    }
}

}  // namespace wexlo
