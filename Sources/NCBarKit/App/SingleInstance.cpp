#include "NCBarKit/App/SingleInstance.h"

#include <QDir>
#include <QLocalServer>
#include <QLocalSocket>

namespace wexlo {

namespace {

constexpr char kRaise[] = "raise\n";
constexpr int kTimeoutMs = 1000;

}  // namespace

SingleInstance::SingleInstance(QString socketPath, QObject* parent)
    : QObject(parent), socketPath_(std::move(socketPath)) {}

SingleInstance::~SingleInstance() = default;

QString SingleInstance::standardSocketPath() {
    const QByteArray runtime = qgetenv("XDG_RUNTIME_DIR");
    const QString directory = runtime.isEmpty() ? QDir::tempPath() : QString::fromLocal8Bit(runtime);
    return QDir(directory).filePath(QStringLiteral("wexlo-bar.socket"));
}

bool SingleInstance::askRunningCopyToRaise() {
    QLocalSocket socket;
    socket.connectToServer(socketPath_);
    if (!socket.waitForConnected(kTimeoutMs)) return false;
    socket.write(kRaise);
    socket.waitForBytesWritten(kTimeoutMs);
    socket.disconnectFromServer();
    return true;
}

bool SingleInstance::listen(std::function<void()> onRaise) {
    server_ = std::make_unique<QLocalServer>();
    server_->setSocketOptions(QLocalServer::UserAccessOption);
    // Nobody answered, so a socket file left there is from a copy that ended without cleaning up.
    QLocalServer::removeServer(socketPath_);
    if (!server_->listen(socketPath_)) return false;
    connect(server_.get(), &QLocalServer::newConnection, this, [this, onRaise = std::move(onRaise)] {
        while (QLocalSocket* socket = server_->nextPendingConnection()) {
            connect(socket, &QLocalSocket::readyRead, this, [socket, onRaise] {
                if (socket->readAll().contains("raise")) onRaise();
            });
            connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        }
    });
    return true;
}

}  // namespace wexlo
