#include "NCBarKit/Views/PopoverWindow.h"

#include <algorithm>

#include <QGuiApplication>
#include <QQmlEngine>
#include <QScreen>

#include "NCBarKit/Diagnostics/DiagnosticsPresentation.h"
#include "NCBarKit/Diagnostics/StatsView.h"
#include "NCBarKit/Integration/DefaultOutputGuard.h"
#include "NCBarKit/Integration/DriverController.h"
#include "NCBarKit/Integration/SpeakerIOMonitor.h"
#include "NCBarKit/Integration/WakeRecoveryController.h"
#include "NCBarKit/Routes/RecvController.h"
#include "NCBarKit/Routes/SendController.h"
#include "NCBarKit/Views/RouteLevelReader.h"
#include "NCBarKit/Views/RoutePickerModel.h"

namespace wexlo {

PopoverWindow::PopoverWindow(const Content& content, Kind kind)
    : kind_(kind),
      sendPicker_(new RoutePickerModel(content.send, content.send, this)),
      recvPicker_(new RoutePickerModel(content.recv, content.recv, this)),
      statsFormatter_(new StatsView(this)) {
    static const int levelReaderType = qmlRegisterType<RouteLevelReader>("Wexlo.Meters", 1, 0, "RouteLevelReader");
    (void)levelReaderType;
    setTitle(QStringLiteral("Wexlo"));
    if (kind == Kind::popup) {
        setFlags(Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint);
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

    connect(this, &QWindow::visibleChanged, this, [this](bool visible) {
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
        if (kind_ == Kind::popup && isVisible() && !isActive()) emit deactivated();
    });
}

PopoverWindow::~PopoverWindow() {
    // The window base hides itself later in destruction; its signals must not reach this part.
    disconnect(this, nullptr, this, nullptr);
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
    if (icon.isEmpty()) return;
    QScreen* target = QGuiApplication::screenAt(icon.center());
    if (target == nullptr) target = screen();
    if (target == nullptr) return;
    setPosition(positionBeside(icon, size(), target->geometry()));
}

}  // namespace wexlo
