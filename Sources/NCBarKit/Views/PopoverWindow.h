#pragma once

#include <memory>

#include <QQuickView>

namespace wexlo {

class DefaultOutputGuard;
class DiagnosticsPresentation;
class DriverController;
class LayerShellPlacement;
class RecvController;
class RoutePickerModel;
class SendController;
class SpeakerIOMonitor;
class StatsView;
class WakeRecoveryController;

// The frameless window that holds the popup's content, placed beside the tray icon and closed
// when it loses focus. As a normal window it is the application's main window instead.
class PopoverWindow : public QQuickView {
    Q_OBJECT

public:
    enum class Kind { popup, normalWindow };

    struct Content {
        SendController& send;
        RecvController& recv;
        DriverController& driver;
        DefaultOutputGuard& defaultOutputGuard;
        SpeakerIOMonitor& speakerIO;
        WakeRecoveryController& recovery;
        DiagnosticsPresentation& diagnostics;
    };

    PopoverWindow(const Content& content, Kind kind);
    ~PopoverWindow() override;

    Kind kind() const { return kind_; }
    // Beside `icon` (screen coordinates): below it, or above it when it sits in the lower half of
    // its screen, kept on that screen. An empty rectangle leaves the position to the caller. As a
    // layer surface: in the corner of the icon's screen nearest it (top right when empty).
    void placeBeside(const QRect& icon);
    static QPoint positionBeside(const QRect& icon, const QSize& size, const QRect& screen);

    // Holds the window at its content's size, also as the content grows and shrinks.
    void fitToContent();

signals:
    // After the first frame of each showing has reached the screen.
    void firstFrameShown();
    // Focus went elsewhere while shown as a popup.
    void deactivated();
    // Escape in the popup that no control took (an open list closes first).
    void closeRequested();

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void keyReleaseEvent(QKeyEvent* event) override;

protected:
    void exposeEvent(QExposeEvent* event) override;

private:
    // Return or Enter on a control that knows only Space, handed on as Space (press or release).
    bool forwardAsSpace(QKeyEvent* event);

    const Kind kind_;
    // On Wayland compositors with layer-shell: the popup anchored beside the bar.
    std::unique_ptr<LayerShellPlacement> layerShell_;
    bool onLayer_ = false;
    bool awaitingFirstFrame_ = false;
    RoutePickerModel* sendPicker_;
    RoutePickerModel* recvPicker_;
    StatsView* statsFormatter_;
};

}  // namespace wexlo
