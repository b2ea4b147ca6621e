#pragma once

#include <optional>

#include <QPoint>

class QDBusMessage;

namespace wexlo {

// Where a StatusNotifierItem host says the item was clicked. Qt hands Activate,
// SecondaryActivate and ContextMenu on as a bare activation reason and drops the (x, y) the host
// passes (screen coordinates on most hosts); this reads them from the call itself, just before Qt
// handles it. Main thread only.
class TrayClickPoint {
public:
    // From now on; once per process is enough.
    static void watch();
    // The point of the call being handled now, once; nothing for an activation that came another
    // way (XEmbed).
    static std::optional<QPoint> take();
    // Whether a host's point can be where the icon is on screen.
    static bool locatesIcon(const QPoint& point);

    // What a call to the item carries, if it is a click.
    static std::optional<QPoint> pointOf(const QDBusMessage& call);
};

}  // namespace wexlo
