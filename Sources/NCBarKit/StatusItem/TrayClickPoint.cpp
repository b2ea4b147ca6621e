#include "NCBarKit/StatusItem/TrayClickPoint.h"

#include <QDBusMessage>
#include <QtDBus/qtdbusglobal.h>

// QtDBus runs these hooks on the main thread for every incoming method call, right before it
// delivers the call (qdbusintegrator.cpp exports it for message spies; no header declares it).
extern Q_DBUS_EXPORT void qDBusAddSpyHook(void (*)(const QDBusMessage&));

namespace wexlo {

namespace {

std::optional<QPoint> lastPoint;

void spy(const QDBusMessage& call) {
    if (std::optional<QPoint> point = TrayClickPoint::pointOf(call)) lastPoint = point;
}

}  // namespace

void TrayClickPoint::watch() {
    static const bool installed = [] {
        qDBusAddSpyHook(&spy);
        return true;
    }();
    (void)installed;
}

std::optional<QPoint> TrayClickPoint::take() {
    std::optional<QPoint> point = lastPoint;
    lastPoint.reset();
    return point;
}

bool TrayClickPoint::locatesIcon(const QPoint& point) {
    // Hosts that do not know the point pass (0, 0), and waybar 0.9 passes the point within the
    // icon (10, 14 for a click on its middle): neither is where the icon is. A tray in the
    // screen's very corner is the one real click this also drops; the popup then takes the
    // default corner.
    constexpr int kIconExtent = 64;
    return point.x() < 0 || point.y() < 0 || point.x() >= kIconExtent || point.y() >= kIconExtent;
}

std::optional<QPoint> TrayClickPoint::pointOf(const QDBusMessage& call) {
    if (call.type() != QDBusMessage::MethodCallMessage) return std::nullopt;
    if (call.interface() != QLatin1String("org.kde.StatusNotifierItem") ||
        call.path() != QLatin1String("/StatusNotifierItem")) {
        return std::nullopt;
    }
    if (call.member() != QLatin1String("Activate") && call.member() != QLatin1String("SecondaryActivate") &&
        call.member() != QLatin1String("ContextMenu")) {
        return std::nullopt;
    }
    const QList<QVariant> args = call.arguments();
    if (args.size() != 2 || args[0].typeId() != QMetaType::Int || args[1].typeId() != QMetaType::Int) {
        return std::nullopt;
    }
    return QPoint(args[0].toInt(), args[1].toInt());
}

}  // namespace wexlo
