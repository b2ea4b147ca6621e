#include "NCBarKit/StatusItem/TrayIcon.h"

#include <QIconEngine>
#include <QPainter>

namespace wexlo {

namespace {

// Draws one icon and reports another's name: a tray exports both the pixels and the name.
class NamedDrawingEngine final : public QIconEngine {
public:
    NamedDrawingEngine(QIcon drawing, QString name) : drawing_(std::move(drawing)), name_(std::move(name)) {}

    void paint(QPainter* painter, const QRect& rect, QIcon::Mode mode, QIcon::State state) override {
        drawing_.paint(painter, rect, Qt::AlignCenter, mode, state);
    }
    QPixmap pixmap(const QSize& size, QIcon::Mode mode, QIcon::State state) override {
        return drawing_.pixmap(size, mode, state);
    }
    QSize actualSize(const QSize& size, QIcon::Mode mode, QIcon::State state) override {
        return drawing_.actualSize(size, mode, state);
    }
    QList<QSize> availableSizes(QIcon::Mode mode, QIcon::State state) override {
        return drawing_.availableSizes(mode, state);
    }
    QString iconName() override { return name_; }
    QString key() const override { return QStringLiteral("wexlo-named-drawing"); }
    QIconEngine* clone() const override { return new NamedDrawingEngine(drawing_, name_); }

private:
    QIcon drawing_;
    QString name_;
};

}  // namespace

QIcon TrayIcon::make() {
    QIcon drawing(QString::fromLatin1(kDrawing));
    const QString name = QString::fromLatin1(kSymbolicName);
    // A name the host cannot find would leave an empty slot where a host prefers names.
    if (!QIcon::hasThemeIcon(name)) return drawing;
    return QIcon(new NamedDrawingEngine(drawing, name));
}

}  // namespace wexlo
