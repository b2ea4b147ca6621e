#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <functional>

#include "../Measurement/QtTestApplication.h"
#include "../NCBarKit/TemporaryDirectory.h"
#include "NCBarKit/App/SingleInstance.h"

namespace wexlo {
namespace {

namespace fs = std::filesystem;
constexpr uid_t kNobody = 65534;

void makeDirectory(const fs::path& path, mode_t mode) {
    ASSERT_EQ(::mkdir(path.c_str(), 0700), 0) << path;
    ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
}

TEST(SingleInstancePath, TheSocketGoesOnlyIntoADirectoryOfTheUsersAlone) {
    const uid_t me = ::geteuid();
    const std::string mine = "wexlo-bar-" + std::to_string(me);
    const std::string notPrivate = "is not private to this user (";
    enum class Where { runtime, privateFallback, nowhere };
    struct Case {
        const char* name;
        std::function<void(const fs::path& root)> prepare;
        bool runtimeSet;
        uid_t user;
        Where where;
        std::vector<std::string> warnings;  // a part of each warning, in order
    };
    const Case cases[] = {
        {"private runtime directory", [](const fs::path&) {}, true, me, Where::runtime, {}},
        {"runtime directory open to others",
         [](const fs::path& r) { ::chmod((r / "runtime").c_str(), 0755); },
         true,
         me,
         Where::privateFallback,
         {notPrivate + "its mode is 0755, not 0700)"}},
        {"runtime directory is a link",
         [](const fs::path& r) {
             fs::rename(r / "runtime", r / "real");
             fs::create_directory_symlink(r / "real", r / "runtime");
         },
         true,
         me,
         Where::privateFallback,
         {notPrivate + "it is a symbolic link)"}},
        {"unset: a private directory is made", [](const fs::path&) {}, false, me, Where::privateFallback, {}},
        {"unset: the private name is a link",
         [&](const fs::path& r) { fs::create_directory_symlink(r / "runtime", r / "tmp" / mine); },
         false,
         me,
         Where::nowhere,
         {notPrivate + "it is a symbolic link)"}},
        {"unset: the private name is open to others",
         [&](const fs::path& r) { makeDirectory(r / "tmp" / mine, 0777); },
         false,
         me,
         Where::nowhere,
         {notPrivate + "its mode is 0777, not 0700)"}},
        // As user 4242: the runtime directory is another user's, and so is the private name.
        {"another user's directories",
         [](const fs::path& r) { makeDirectory(r / "tmp" / "wexlo-bar-4242", 0700); },
         true,
         4242,
         Where::nowhere,
         {notPrivate + "it belongs to user " + std::to_string(me) + ")",
          notPrivate + "it belongs to user " + std::to_string(me) + ")"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        wexlo::testing::TemporaryDirectory root;
        makeDirectory(root.path() / "runtime", 0700);
        makeDirectory(root.path() / "tmp", 01777);
        c.prepare(root.path());
        std::vector<std::string> warnings;
        const auto path = SingleInstance::socketPathFor(
            c.runtimeSet ? QString::fromStdString((root.path() / "runtime").string()) : QString(),
            QString::fromStdString((root.path() / "tmp").string()), c.user,
            [&](const std::string& line) { warnings.push_back(line); });

        ASSERT_EQ(warnings.size(), c.warnings.size()) << (warnings.empty() ? "" : warnings.front());
        for (size_t i = 0; i < warnings.size(); ++i) {
            EXPECT_NE(warnings[i].find(c.warnings[i]), std::string::npos) << warnings[i];
        }
        const fs::path privateDirectory = root.path() / "tmp" / mine;
        switch (c.where) {
            case Where::runtime:
                EXPECT_EQ(path, QString::fromStdString((root.path() / "runtime/wexlo-bar.socket").string()));
                break;
            case Where::privateFallback: {
                EXPECT_EQ(path, QString::fromStdString((privateDirectory / "wexlo-bar.socket").string()));
                struct stat st {};
                ASSERT_EQ(::lstat(privateDirectory.c_str(), &st), 0);
                EXPECT_TRUE(S_ISDIR(st.st_mode));
                EXPECT_EQ(st.st_mode & 07777, 0700u);
                EXPECT_EQ(st.st_uid, me);
                break;
            }
            case Where::nowhere:
                EXPECT_FALSE(path.has_value()) << path->toStdString();
                break;
        }
    }
}

// The other end of a local socket, run in a child process as user nobody.
class ForeignPeer {
public:
    // `body` runs in the child with the path; its return value is the child's exit status.
    ForeignPeer(const std::function<int()>& body) {
        int ready[2];
        if (::pipe(ready) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(ready[0]);
            if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) ::_exit(90);
            readyFD_ = ready[1];
            ::_exit(body());
        }
        ::close(ready[1]);
        char byte = 0;
        started_ = ::read(ready[0], &byte, 1) == 1;
        ::close(ready[0]);
    }
    ~ForeignPeer() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    bool started() const { return started_; }
    // In the child: tells the parent the peer is in place.
    static void signalReady() { [[maybe_unused]] const ssize_t n = ::write(readyFD_, "r", 1); }
    // The child's exit status once it ended, else -1.
    int exitStatus() {
        int status = 0;
        if (pid_ > 0 && ::waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            exitStatus_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        return exitStatus_;
    }

private:
    pid_t pid_ = -1;
    int exitStatus_ = -1;
    bool started_ = false;
    static inline int readyFD_ = -1;
};

sockaddr_un addressOf(const fs::path& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    return address;
}

// 0 when the other side closed without sending a byte, 1 when it sent something, 2 on a timeout.
int closedWithoutAWord(int fd) {
    pollfd poll{fd, POLLIN, 0};
    if (::poll(&poll, 1, 5000) <= 0) return 2;
    char byte = 0;
    return ::recv(fd, &byte, 1, 0) <= 0 ? 0 : 1;
}

class SingleInstancePeer : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "running a peer as another user needs root";
        test::ensureQtApplication();
        // A directory anybody may use, so that only the credential check stands in the way.
        fs::permissions(root_.path(), fs::perms::all);
    }
    wexlo::testing::TemporaryDirectory root_;
    const fs::path socket_ = root_.path() / "wexlo-bar.socket";
};

TEST_F(SingleInstancePeer, AnotherUsersListenerIsToldNothingAndNotBelieved) {
    ForeignPeer peer([&] {
        const int server = ::socket(AF_UNIX, SOCK_STREAM, 0);
        const sockaddr_un address = addressOf(socket_);
        if (::bind(server, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(server, 1) != 0) {
            return 91;
        }
        ForeignPeer::signalReady();
        const int connection = ::accept(server, nullptr, nullptr);
        return closedWithoutAWord(connection);
    });
    ASSERT_TRUE(peer.started());
    SingleInstance instance(QString::fromStdString(socket_.string()));
    EXPECT_FALSE(instance.askRunningCopyToRaise());
    int status = -1;
    EXPECT_TRUE(test::processEventsUntil([&] { return (status = peer.exitStatus()) >= 0; }, std::chrono::seconds(8)));
    EXPECT_EQ(status, 0) << "1: the listener was sent something";
}

TEST_F(SingleInstancePeer, AnotherUsersCallerIsNotBelievedOursIs) {
    SingleInstance running(QString::fromStdString(socket_.string()));
    int raises = 0;
    ASSERT_TRUE(running.listen([&] { ++raises; }));
    // As if the socket file's own rights had not held.
    fs::permissions(socket_, fs::perms::all);

    ForeignPeer peer([&] {
        const int client = ::socket(AF_UNIX, SOCK_STREAM, 0);
        const sockaddr_un address = addressOf(socket_);
        if (::connect(client, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return 91;
        ForeignPeer::signalReady();
        // Refused before the words were out: closed, as it should be.
        if (::send(client, "raise\n", 6, MSG_NOSIGNAL) != 6) return 0;
        return closedWithoutAWord(client);
    });
    ASSERT_TRUE(peer.started());
    int status = -1;
    EXPECT_TRUE(test::processEventsUntil([&] { return (status = peer.exitStatus()) >= 0; }, std::chrono::seconds(8)));
    EXPECT_EQ(status, 0) << "2: the connection was left open";
    EXPECT_EQ(raises, 0);

    SingleInstance second(QString::fromStdString(socket_.string()));
    EXPECT_TRUE(second.askRunningCopyToRaise());
    EXPECT_TRUE(test::processEventsUntil([&] { return raises == 1; }));
}

}  // namespace
}  // namespace wexlo
