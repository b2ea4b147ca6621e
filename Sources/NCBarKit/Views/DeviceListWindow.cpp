#include "NCBarKit/Views/DeviceListWindow.h"

#include <algorithm>

#include <QGuiApplication>
#include <QMouseEvent>
#include <QQuickItem>
#include <QScreen>
#include <QtMath>

#include "NCBarKit/Logging/RightClickDebug.h"

namespace wexlo {

DeviceListWindow::DeviceListWindow(QWindow* parent) : QQuickWindow(parent) {
    // Placed by us and never given the keyboard: a Qt::Popup would be activated by some platforms
    // (taking the focus from the picker, which closes the list) and is left out of the
    // accessibility tree, a tool tip's kind of window is neither.
    setFlags(Qt::ToolTip | Qt::FramelessWindowHint | Qt::BypassWindowManagerHint | Qt::WindowDoesNotAcceptFocus);
    connect(this, &QWindow::visibleChanged, this, [this](bool visible) {
        if (visible) return;
        if (grabbed_) setMouseGrabEnabled(false);
        grabbed_ = false;
    });
    connect(this, &QQuickWindow::frameSwapped, this, [this] {
        if (!tracePending_) return;
        tracePending_ = false;
        traceShown();
    });
}

DeviceListWindow::~DeviceListWindow() {
    // The window base hides itself later in destruction; its signals must not reach this part.
    disconnect(this, nullptr, this, nullptr);
}

QRect DeviceListWindow::placement(const QRect& picker, const QSize& size, const QRect& available) {
    const int width = std::min(size.width(), available.width());
    int height = std::min(size.height(), available.height());
    const int below = available.bottom() - picker.bottom();
    const int above = picker.top() - available.top();
    int y = picker.bottom() + 1;
    if (height > below) {
        if (height <= above) {
            y = picker.top() - height;
        } else if (above > below) {
            height = above;
            y = available.top();
        } else {
            height = below;
        }
    }
    const int x = std::clamp(picker.left(), available.left(), available.right() + 1 - width);
    return {x, y, width, height};
}

void DeviceListWindow::openAt(QQuickItem* picker, QSizeF size) {
    if (picker == nullptr || picker->window() == nullptr) return;
    QWindow* owner = picker->window();
    if (transientParent() != owner) setTransientParent(owner);
    QScreen* target = owner->screen();
    if (target != nullptr && screen() != target) setScreen(target);
    const QPointF origin = picker->mapToGlobal(QPointF(0, 0));
    const QRect pickerRect(qFloor(origin.x()), qFloor(origin.y()), qCeil(picker->width()), qCeil(picker->height()));
    const QRect available =
        target != nullptr ? target->availableGeometry() : QRect(pickerRect.topLeft(), size.toSize());
    const QRect where = placement(pickerRect, QSize(qCeil(size.width()), qCeil(size.height())), available);
    setGeometry(where);
    tracePending_ = RightClickDebug::enabled();
    show();
}

QAccessibleInterface* DeviceListWindow::accessibleRoot() const {
    return isVisible() ? QQuickWindow::accessibleRoot() : nullptr;
}

void DeviceListWindow::exposeEvent(QExposeEvent* event) {
    QQuickWindow::exposeEvent(event);
    // The pointer can be held only once the window is on screen (offscreen, never).
    static const bool canGrab = QGuiApplication::platformName() != QLatin1String("offscreen");
    if (canGrab && isVisible() && isExposed() && !grabbed_) grabbed_ = setMouseGrabEnabled(true);
}

void DeviceListWindow::mousePressEvent(QMouseEvent* event) {
    if (!QRectF(QPointF(0, 0), QSizeF(size())).contains(event->position())) {
        event->accept();
        emit pressedOutside();
        return;
    }
    QQuickWindow::mousePressEvent(event);
}

namespace {

void countTexts(const QQuickItem* item, int& rows, int& elided) {
    if (!item->isVisible()) return;
    if (item->inherits("QQuickText")) {
        ++rows;
        if (item->property("truncated").toBool()) ++elided;
    }
    for (const QQuickItem* child : item->childItems()) countTexts(child, rows, elided);
}

}  // namespace

// For the desktop test: where the list went and whether every row shows whole.
void DeviceListWindow::traceShown() {
    int rows = 0;
    int elided = 0;
    countTexts(contentItem(), rows, elided);
    const QRect g = geometry();
    const QRect a = screen() != nullptr ? screen()->availableGeometry() : QRect();
    RightClickDebug::line(QStringLiteral("device list: shown x=%1 y=%2 w=%3 h=%4 screen=%5,%6,%7x%8 rows=%9 elided=%10")
                              .arg(g.x())
                              .arg(g.y())
                              .arg(g.width())
                              .arg(g.height())
                              .arg(a.x())
                              .arg(a.y())
                              .arg(a.width())
                              .arg(a.height())
                              .arg(rows)
                              .arg(elided)
                              .toStdString());
}

}  // namespace wexlo
