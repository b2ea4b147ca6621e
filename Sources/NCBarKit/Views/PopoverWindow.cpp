#include "NCBarKit/Views/PopoverWindow.h"

#include <algorithm>

#include <QGuiApplication>
#include <QKeyEvent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QtMath>
#include <QScreen>

#include "NCBarKit/Diagnostics/DiagnosticsPresentation.h"
#include "NCBarKit/Diagnostics/StatsView.h"
#include "NCBarKit/Driver/DriverController.h"
#include "NCBarKit/OutputGuard/DefaultOutputGuard.h"
#include "NCBarKit/Routes/RecvController.h"
#include "NCBarKit/Routes/SendController.h"
#include "NCBarKit/Views/DeviceListWindow.h"
#include "NCBarKit/SpeakerIO/SpeakerIOMonitor.h"
#include "NCBarKit/Views/LayerShellPlacement.h"
#include "NCBarKit/Views/RouteLevelReader.h"
#include "NCBarKit/Views/RoutePickerModel.h"
#include "NCBarKit/WakeRecovery/WakeRecoveryController.h"

namespace wexlo {

PopoverWindow::PopoverWindow(const Content& content, Kind kind)
    : kind_(kind),
      sendPicker_(new RoutePickerModel(content.send, content.send, this)),
      recvPicker_(new RoutePickerModel(content.recv, content.recv, this)),
      statsFormatter_(new StatsView(this)) {
    static const int levelReaderType = qmlRegisterType<RouteLevelReader>("Wexlo.Meters", 1, 0, "RouteLevelReader");
    (void)levelReaderType;
    static const int listWindowType = qmlRegisterType<DeviceListWindow>("Wexlo.Views", 1, 0, "DeviceListWindow");
    (void)listWindowType;
    setTitle(QStringLiteral("Wexlo"));
    if (kind == Kind::popup) {
        const bool wayland = QGuiApplication::platformName().startsWith(QLatin1String("wayland"));
        if (wayland) layerShell_ = LayerShellPlacement::create();
        if (layerShell_) {
            // No shell surface of Qt's: the layer surface is this window's role.
            qputenv("QT_WAYLAND_USE_BYPASSWINDOWMANAGERHINT", "1");
            setFlags(Qt::Window | Qt::FramelessWindowHint | Qt::BypassWindowManagerHint);
            layerShell_->onFocusTaken([this] {
                if (isVisible()) emit deactivated();
            });
        } else {
            // A Wayland client cannot place itself: a fixed-size dialog is what tiling compositors
            // float and others centre, instead of a tool window they may tile.
            setFlags(wayland ? Qt::Dialog | Qt::FramelessWindowHint
                             : Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint);
        }
    }
    setResizeMode(QQuickView::SizeViewToRootObject);
    setInitialProperties({
        {"send", QVariant::fromValue<QObject*>(&content.send)},
        {"recv", QVariant::fromValue<QObject*>(&content.recv)},
        {"driver", QVariant::fromValue<QObject*>(&content.driver)},
        {"defaultOutputGuard", QVariant::fromValue<QObject*>(&content.defaultOutputGuard)},
        {"speakerIO", QVariant::fromValue<QObject*>(&content.speakerIO)},
        {"recovery", QVariant::fromValue<QObject*>(&content.recovery)},
        {"diagnostics", QVariant::fromValue<QObject*>(&content.diagnostics)},
        {"sendPicker", QVariant::fromValue<QObject*>(sendPicker_)},
        {"recvPicker", QVariant::fromValue<QObject*>(recvPicker_)},
        {"statsFormatter", QVariant::fromValue<QObject*>(statsFormatter_)},
    });
    setSource(QUrl(QStringLiteral("qrc:/wexlo/views/MenuContentView.qml")));
    if (QQuickItem* root = rootObject()) {
        connect(root, &QQuickItem::widthChanged, this, &PopoverWindow::fitToContent);
        connect(root, &QQuickItem::heightChanged, this, &PopoverWindow::fitToContent);
    }
    fitToContent();

    connect(this, &QWindow::visibleChanged, this, [this](bool visible) {
        if (layerShell_ && !visible) {
            layerShell_->detach();
            onLayer_ = false;
        }
        awaitingFirstFrame_ = visible;
        sendPicker_->setWatchingSystemDefault(visible);
        recvPicker_->setWatchingSystemDefault(visible);
    });
    connect(this, &QQuickWindow::frameSwapped, this, [this] {
        if (!awaitingFirstFrame_) return;
        awaitingFirstFrame_ = false;
        emit firstFrameShown();
    });
    connect(this, &QWindow::activeChanged, this, [this] {
        if (layerShell_ && onLayer_ && isActive()) layerShell_->letFocusGo(*this);
        if (kind_ == Kind::popup && isVisible() && !isActive()) emit deactivated();
    });
}

PopoverWindow::~PopoverWindow() {
    // The window base hides itself later in destruction; its signals must not reach this part.
    disconnect(this, nullptr, this, nullptr);
}

void PopoverWindow::exposeEvent(QExposeEvent* event) {
    // The first exposure of a showing comes before its first frame: Qt has made a fresh surface
    // without a role, which becomes the layer surface now.
    if (layerShell_ && !onLayer_ && isVisible()) onLayer_ = layerShell_->attach(*this);
    QQuickView::exposeEvent(event);
}

void PopoverWindow::fitToContent() {
    const QQuickItem* root = rootObject();
    if (root == nullptr) return;
    // Minimum and maximum both at the content's size: a window manager that tiles or stretches
    // resizable windows leaves this one as it is, and a floated one never cuts the content off.
    const QSize content(qCeil(root->width()), qCeil(root->height()));
    if (content.isEmpty()) return;
    setMinimumSize(content);
    setMaximumSize(content);
    resize(content);
    if (layerShell_ && isVisible()) layerShell_->resize(content.width(), content.height());
}

namespace {

// Return and Enter operate a focused button, switch or closed picker as Space does; the controls
// themselves only know Space.
bool operatesBySpace(QKeyEvent* event, QQuickItem* focus) {
    if (event->key() != Qt::Key_Return && event->key() != Qt::Key_Enter) return false;
    if ((event->modifiers() & ~Qt::KeypadModifier) != Qt::NoModifier) return false;
    return focus != nullptr && (focus->inherits("QQuickAbstractButton") || focus->inherits("QQuickComboBox"));
}

}  // namespace

bool PopoverWindow::forwardAsSpace(QKeyEvent* event) {
    if (!operatesBySpace(event, activeFocusItem())) return false;
    QKeyEvent space(event->type(), Qt::Key_Space, Qt::NoModifier, QStringLiteral(" "), event->isAutoRepeat());
    if (event->type() == QEvent::KeyPress) {
        QQuickView::keyPressEvent(&space);
    } else {
        QQuickView::keyReleaseEvent(&space);
    }
    event->setAccepted(space.isAccepted());
    return true;
}

void PopoverWindow::keyPressEvent(QKeyEvent* event) {
    if (forwardAsSpace(event)) return;
    QQuickView::keyPressEvent(event);
    if (kind_ == Kind::popup && event->key() == Qt::Key_Escape && !event->isAccepted()) {
        event->accept();
        emit closeRequested();
    }
}

void PopoverWindow::keyReleaseEvent(QKeyEvent* event) {
    if (forwardAsSpace(event)) return;
    QQuickView::keyReleaseEvent(event);
}

QPoint PopoverWindow::positionBeside(const QRect& icon, const QSize& size, const QRect& screen) {
    constexpr int gap = 4;
    const bool iconInLowerHalf = icon.center().y() > screen.center().y();
    int y = iconInLowerHalf ? icon.top() - gap - size.height() : icon.bottom() + 1 + gap;
    int x = icon.center().x() - size.width() / 2;
    x = std::clamp(x, screen.left(), std::max(screen.left(), screen.right() + 1 - size.width()));
    y = std::clamp(y, screen.top(), std::max(screen.top(), screen.bottom() + 1 - size.height()));
    return {x, y};
}

void PopoverWindow::placeBeside(const QRect& icon) {
    if (layerShell_) {
        // A layer surface goes to a corner; the one nearest the click, on its screen.
        QScreen* target = icon.isEmpty() ? nullptr : QGuiApplication::screenAt(icon.center());
        layerShell_->setCorner(target != nullptr ? LayerShellPlacement::cornerNearest(icon.center(), target->geometry())
                                                 : LayerShellPlacement::Corner::topRight,
                               target);
        return;
    }
    if (icon.isEmpty()) return;
    QScreen* target = QGuiApplication::screenAt(icon.center());
    if (target == nullptr) target = screen();
    if (target == nullptr) return;
    setPosition(positionBeside(icon, size(), target->geometry()));
}

}  // namespace wexlo
