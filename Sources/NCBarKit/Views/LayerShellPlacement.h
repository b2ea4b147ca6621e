#pragma once

#include <functional>
#include <memory>

class QPoint;
class QRect;
class QScreen;
class QWindow;

namespace wexlo {

// Places a window as a layer surface (the wlr layer-shell protocol of sway, Hyprland and KDE
// Plasma), anchored to a corner of an output, the tray's: Wayland clients cannot place ordinary
// windows, and compositors centre or tile them. Works on Qt's own
// connection, on a queue of its own. The window must be frameless and have no shell surface of
// Qt's (Qt::BypassWindowManagerHint with QT_WAYLAND_USE_BYPASSWINDOWMANAGERHINT set before the
// application starts). Main thread only.
class LayerShellPlacement {
public:
    enum class Corner { topRight, bottomRight, topLeft, bottomLeft };

    // Null where the platform is not Wayland or the compositor lacks the protocol.
    static std::unique_ptr<LayerShellPlacement> create();
    ~LayerShellPlacement();

    // Where the next showing goes: a corner of `screen`, or of the compositor's choice of output
    // when null. Top right until told otherwise, where bars at the top keep their trays.
    void setCorner(Corner corner, QScreen* screen);
    // The corner of `screen` nearest `point`, the click on the tray.
    static Corner cornerNearest(const QPoint& point, const QRect& screen);
    // Called (from the event loop, never inside attach) when another surface took the keyboard
    // from the shown window. Compositors may hand it straight back (sway 1.7 does), so Qt may
    // never see the window inactive.
    void onFocusTaken(std::function<void()> callback);

    // Gives the just-shown window its role and waits for the compositor's first configure, before
    // Qt attaches the first frame. False when it could not (the window then stays unmapped).
    bool attach(QWindow& window);
    // Once the window has the keyboard: it keeps it, but a click on another surface may take it,
    // which closes the popup as on other platforms (compositors with version 4 of the protocol).
    void letFocusGo(QWindow& window);
    // After the window was hidden (Qt destroys its surface then).
    void detach();
    // The content's size changed while shown.
    void resize(int width, int height);

    struct Impl;

private:
    explicit LayerShellPlacement(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace wexlo
