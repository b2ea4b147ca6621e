// A plain toplevel window for the Wayland desktop test: when it maps, the compositor gives it the
// keyboard, as a user's click on another application would.
#include <QGuiApplication>
#include <QPainter>
#include <QRasterWindow>

namespace {

class Plain : public QRasterWindow {
protected:
    void paintEvent(QPaintEvent*) override {
        QPainter(this).fillRect(QRect(QPoint(), size()), QColor(0xd0, 0xd0, 0xd0));
    }
};

}  // namespace

int main(int argc, char** argv) {
    QGuiApplication::setDesktopFileName(QStringLiteral("wexlo-focus-taker"));
    QGuiApplication app(argc, argv);
    Plain window;
    window.setTitle(QStringLiteral("focus taker"));
    window.resize(300, 200);
    window.show();
    return app.exec();
}
