/*
 * Tests the logind sleep source over real D-Bus traffic, with a private bus daemon and a Python
 * script playing logind as child processes. The helper starts the bus, reads its address from a
 * pipe, exports it as the system bus address, then starts the script and waits for its ready line.
 * The test sends sleep and wake signals through the script and runs the Qt event loop until the
 * callbacks arrive. It also polls how many inhibitors the script counts, which shows when the
 * source takes and releases its own.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QDBusConnection>
#include <QDBusInterface>
#include <QDBusReply>

#include <chrono>
#include <thread>

#include "NCBarKit/WakeRecovery/LogindSleepWakeSource.h"
#include "../Support/QtTestSupport.h"

namespace wexlo {
namespace {

// Reads one byte at a time so that nothing after the newline is consumed. End of file or an error
// ends the line too, so a child that dies early yields a short or empty string.
std::string readLine(int fd) {
    std::string line;
    char c;
    while (read(fd, &c, 1) == 1 && c != '\n') line += c;
    return line;
}

// A private bus that stands in for the system bus, with a fake logind on it.
class FakeLogind {
public:
    FakeLogind() {
        int out[2];
        if (pipe(out) != 0) throw std::runtime_error("pipe");
        busPID_ = fork();
        if (busPID_ == 0) {
            dup2(out[1], STDOUT_FILENO);
            close(out[0]);
            execlp("dbus-daemon", "dbus-daemon", "--session", "--nofork", "--print-address=1", nullptr);
            // Leaves without the exit handlers and stream flushing that belong to the parent test
            // process.
            _exit(127);
        }
        // While the parent kept its own write end open, a child that failed to start would never
        // cause end of file, and the read below would block.
        close(out[1]);
        address = readLine(out[0]);
        close(out[0]);
        // Qt keeps one shared system bus connection, so the address must be in place before that
        // connection is first opened.
        setenv("DBUS_SYSTEM_BUS_ADDRESS", address.c_str(), 1);

        int ready[2];
        if (pipe(ready) != 0) throw std::runtime_error("pipe");
        logindPID_ = fork();
        if (logindPID_ == 0) {
            dup2(ready[1], STDOUT_FILENO);
            close(ready[0]);
            setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
            const std::string script = std::string(WEXLO_SOURCE_ROOT) + "/Tests/WakeRecovery/fixtures/fake_logind.py";
            execl("/usr/bin/python3", "python3", script.c_str(), nullptr);
            _exit(127);
        }
        close(ready[1]);
        // Blocks until the script reports in. If it exits first the line is empty and the flag
        // stays false, which the test asserts on.
        started = readLine(ready[0]) == "ready";
        close(ready[0]);
    }
    ~FakeLogind() {
        for (pid_t pid : {logindPID_, busPID_}) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
    }
    void prepareForSleep(bool start) { manager().call("TestPrepareForSleep", start); }
    // A failed call gives -1, so it cannot pass for the expected count of 0.
    int inhibitors() {
        QDBusReply<int> reply = manager().call("TestInhibitors");
        return reply.isValid() ? reply.value() : -1;
    }
    // The fake lets go of its own copies of a descriptor in its own time.
    bool inhibitorsBecome(int count) {
        for (int i = 0; i < 3000; ++i) {
            if (inhibitors() == count) return true;
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);  // answers still on their way
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

    std::string address;
    bool started = false;

private:
    // Returned by value although the type cannot be copied; this relies on C++17 building the
    // result in place.
    QDBusInterface manager() {
        return QDBusInterface("org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                              QDBusConnection::systemBus());
    }
    pid_t busPID_ = -1;
    pid_t logindPID_ = -1;
};

// Gives up after 30 s. The condition is tested once more at the end, so an event handled in the
// last pass still counts.
bool processEventsUntil(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!done() && std::chrono::steady_clock::now() < deadline) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return done();
}

TEST(LogindSleepWakeSource, FollowsPrepareForSleepAndHoldsADelayInhibitorWhileAwake) {
    FakeLogind logind;  // before the first use of the system bus in this process
    ASSERT_TRUE(logind.started);
    testing::application();
    LogindSleepWakeSource source;
    std::vector<std::string> events;
    ASSERT_TRUE(source.observe([&] { events.push_back("will sleep"); }, [&] { events.push_back("did wake"); }));
    EXPECT_TRUE(logind.inhibitorsBecome(1));

    logind.prepareForSleep(true);
    ASSERT_TRUE(processEventsUntil([&] { return events.size() == 1; }));
    EXPECT_EQ(events.back(), "will sleep");
    EXPECT_TRUE(logind.inhibitorsBecome(0));  // let go once the will-sleep work has run

    logind.prepareForSleep(false);
    ASSERT_TRUE(processEventsUntil([&] { return events.size() == 2; }));
    EXPECT_EQ(events.back(), "did wake");
    EXPECT_TRUE(logind.inhibitorsBecome(1));

    source.stopObserving();
    EXPECT_TRUE(logind.inhibitorsBecome(0));
    logind.prepareForSleep(true);
    logind.inhibitors();  // a round trip after the signal: it would have been delivered by now
    QCoreApplication::processEvents();
    // A third entry here would mean the source still reacted to the sleep signal after it stopped
    // observing.
    EXPECT_EQ(events.size(), 2u);
}

}  // namespace
}  // namespace wexlo
