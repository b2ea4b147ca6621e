#include "NCBarKit/App/SingleInstance.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <system_error>

#include <QDir>
#include <QLocalServer>
#include <QLocalSocket>

namespace wexlo {

namespace {

constexpr char kRaise[] = "raise\n";
constexpr int kTimeoutMs = 1000;
constexpr char kSocketName[] = "wexlo-bar.socket";

std::string errnoText(int error) { return std::error_code(error, std::generic_category()).message(); }

std::string octal(mode_t mode) {
    char text[8];
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
    return text;
}

}  // namespace

bool peerIsUser(int socketDescriptor, uid_t user) {
    ucred credentials{};
    socklen_t size = sizeof credentials;
    if (::getsockopt(socketDescriptor, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0) return false;
    return size == sizeof credentials && credentials.uid == user;
}

SingleInstance::SingleInstance(QString socketPath, QObject* parent)
    : QObject(parent), socketPath_(std::move(socketPath)) {}

SingleInstance::~SingleInstance() = default;

std::optional<std::string> SingleInstance::privateDirectoryProblem(const std::string& directory, uid_t user) {
    struct stat st {};
    if (::lstat(directory.c_str(), &st) != 0) return errnoText(errno);
    if (S_ISLNK(st.st_mode)) return "it is a symbolic link";
    if (!S_ISDIR(st.st_mode)) return "it is not a directory";
    if (st.st_uid != user) return "it belongs to user " + std::to_string(st.st_uid);
    if ((st.st_mode & 07777) != 0700) return "its mode is " + octal(st.st_mode) + ", not 0700";
    return std::nullopt;
}

std::optional<QString> SingleInstance::standardSocketPath(const Warn& warn) {
    return socketPathFor(QString::fromLocal8Bit(qgetenv("XDG_RUNTIME_DIR")), QDir::tempPath(), ::geteuid(), warn);
}

std::optional<QString> SingleInstance::socketPathFor(const QString& runtimeDirectory, const QString& temporaryDirectory,
                                                     uid_t user, const Warn& warn) {
    if (!runtimeDirectory.isEmpty()) {
        const std::string runtime = runtimeDirectory.toStdString();
        const auto problem = privateDirectoryProblem(runtime, user);
        if (!problem) return QDir(runtimeDirectory).filePath(QLatin1String(kSocketName));
        warn("XDG_RUNTIME_DIR " + runtime + " is not private to this user (" + *problem +
             "); the single-instance socket goes elsewhere");
    }
    // Shared temporary directories are sticky: once made ours, nobody else can swap it.
    const QString fallback =
        QDir(temporaryDirectory).filePath(QStringLiteral("wexlo-bar-%1").arg(static_cast<qulonglong>(user)));
    const std::string path = fallback.toStdString();
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
        warn("cannot create " + path + " (" + errnoText(errno) + "); a second launch will not find this one");
        return std::nullopt;
    }
    if (const auto problem = privateDirectoryProblem(path, user)) {
        warn(path + " is not private to this user (" + *problem + "); a second launch will not find this one");
        return std::nullopt;
    }
    return QDir(fallback).filePath(QLatin1String(kSocketName));
}

bool SingleInstance::askRunningCopyToRaise() {
    QLocalSocket socket;
    socket.connectToServer(socketPath_);
    if (!socket.waitForConnected(kTimeoutMs)) return false;
    if (!peerIsUser(static_cast<int>(socket.socketDescriptor()), ::geteuid())) {
        // Whoever listens there is not us: tell it nothing and do not step aside for it.
        socket.abort();
        return false;
    }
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
            if (!peerIsUser(static_cast<int>(socket->socketDescriptor()), ::geteuid())) {
                socket->abort();
                socket->deleteLater();
                continue;
            }
            connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
            connect(socket, &QLocalSocket::readyRead, this, [socket, onRaise] {
                if (socket->readAll().contains("raise")) onRaise();
            });
        }
    });
    return true;
}

}  // namespace wexlo
