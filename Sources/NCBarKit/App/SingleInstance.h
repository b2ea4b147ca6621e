#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <QObject>
#include <QString>

class QLocalServer;
class QLocalSocket;

namespace wexlo {

// One copy per user session: a later launch asks the running copy to come forward and ends.
// The socket lives only in a directory private to the user, and each side checks that the
// other runs as the same user before it sends or believes anything.
class SingleInstance : public QObject {
    Q_OBJECT

public:
    using Warn = std::function<void(const std::string&)>;

    explicit SingleInstance(QString socketPath, QObject* parent = nullptr);
    ~SingleInstance() override;

    // "wexlo-bar.socket" in $XDG_RUNTIME_DIR when that is private to the user, else in
    // "<temporary directory>/wexlo-bar-<uid>", created private or accepted only when it is.
    // Nothing (and a warning) when neither directory can be trusted.
    static std::optional<QString> standardSocketPath(const Warn& warn);
    // The same from explicit inputs; `runtimeDirectory` empty means unset.
    static std::optional<QString> socketPathFor(const QString& runtimeDirectory, const QString& temporaryDirectory,
                                                uid_t user, const Warn& warn);
    // Why `directory` is not a directory of `user`'s alone (not a link, mode 0700), or nothing.
    static std::optional<std::string> privateDirectoryProblem(const std::string& directory, uid_t user);

    // True when another copy of this user answered and was asked to come forward.
    bool askRunningCopyToRaise();
    // Becomes the running copy; `onRaise` runs on the main thread for each later launch.
    bool listen(std::function<void()> onRaise);

private:
    const QString socketPath_;
    std::unique_ptr<QLocalServer> server_;
};

// Whether the process at the other end of a connected local socket runs as `user`.
bool peerIsUser(int socketDescriptor, uid_t user);

}  // namespace wexlo
