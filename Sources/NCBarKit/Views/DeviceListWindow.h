#pragma once

#include <QQuickWindow>

class QQuickItem;

namespace wexlo {

// A device picker's open list as a top-level window of its own, so that it can be wider than the
// popup. It never takes the keyboard (the picker keeps focus and moves the highlight) and holds
// the pointer while open, so a press anywhere outside it closes it without choosing.
class DeviceListWindow : public QQuickWindow {
    Q_OBJECT

public:
    explicit DeviceListWindow(QWindow* parent = nullptr);
    ~DeviceListWindow() override;

    // Shows the list of `size` below `picker`, or above it when the screen ends first, kept on
    // the available area of the picker's screen.
    Q_INVOKABLE void openAt(QQuickItem* picker, QSizeF size);
    // Where a list of `size` goes beside `picker` (screen coordinates) within `available`.
    static QRect placement(const QRect& picker, const QSize& size, const QRect& available);

    // Out of the accessibility tree while closed (a hidden window would still be listed there).
    QAccessibleInterface* accessibleRoot() const override;

signals:
    void pressedOutside();

protected:
    void exposeEvent(QExposeEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;

private:
    void traceShown();

    bool grabbed_ = false;
    bool tracePending_ = false;
};

}  // namespace wexlo
