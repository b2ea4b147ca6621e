#pragma once

#include <functional>
#include <memory>

#include <QObject>
#include <QString>

class QLocalServer;

namespace wexlo {

// One copy per user session: a later launch asks the running copy to come forward and ends.
// The socket lives in the session's runtime directory, so it is private to the user.
class SingleInstance : public QObject {
    Q_OBJECT

public:
    explicit SingleInstance(QString socketPath, QObject* parent = nullptr);
    ~SingleInstance() override;

    // "$XDG_RUNTIME_DIR/wexlo-bar.socket", else one in the temporary directory.
    static QString standardSocketPath();

    // True when another copy answered and was asked to come forward.
    bool askRunningCopyToRaise();
    // Becomes the running copy; `onRaise` runs on the main thread for each later launch.
    bool listen(std::function<void()> onRaise);

private:
    const QString socketPath_;
    std::unique_ptr<QLocalServer> server_;
};

}  // namespace wexlo
