/*
 * Asks systemctl which of the configured user units are loaded, then restarts just those with a
 * single command. run() calls existingUnits() first, and both go through capture(), which starts a
 * child process, collects its output and waits for it to end. A negative status means no child ran
 * and the text is already a finished message; other nonzero statuses are worded by failure().
 */
#include "NCBarKit/Driver/DriverServerRestart.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

extern char** environ;

namespace wexlo {
namespace {

// Lets systemctl's "loaded\n" compare equal to "loaded"; text of whitespace alone becomes empty.
std::string trimmed(const std::string& text) {
    const char* space = " \t\n\r\v\f";
    const auto first = text.find_first_not_of(space);
    if (first == std::string::npos) return {};
    return text.substr(first, text.find_last_not_of(space) - first + 1);
}

std::string joined(const std::vector<std::string>& words) {
    std::string text;
    for (const std::string& word : words) text += (text.empty() ? "" : " ") + word;
    return text;
}

// What the command printed; only when it printed nothing, how it ended.
std::string failure(const std::vector<std::string>& argv, const DriverServerRestart::Output& output) {
    // The result is never empty, which lets run() read an empty error as "no error".
    if (const std::string printed = trimmed(output.text); !printed.empty()) return printed;
    return joined(argv) + " failed with status " + std::to_string(output.status);
}

}  // namespace

DriverServerRestart::DriverServerRestart(std::vector<std::string> units, std::string systemctl)
    : units_(std::move(units)), systemctl_(std::move(systemctl)) {}

// argv must hold at least the program name. Both child streams share one pipe, so their text
// arrives in the order it was written.
DriverServerRestart::Output DriverServerRestart::capture(const std::vector<std::string>& argv) {
    Output output;
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        output.text = std::strerror(errno);
        return output;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDERR_FILENO);
    // posix_spawnp takes non-const char pointers, so they point into this copy, which must stay
    // unchanged until the call returns.
    std::vector<std::string> args = argv;
    std::vector<char*> pointers;
    for (auto& arg : args) pointers.push_back(arg.data());
    pointers.push_back(nullptr);
    pid_t pid = 0;
    const int spawnError = posix_spawnp(&pid, args.front().c_str(), &actions, nullptr, pointers.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent's write end has to be closed before reading, or read() would never report the end
    // of the output.
    close(fds[1]);
    if (spawnError != 0) {
        close(fds[0]);
        output.text = argv.front() + " could not be started: " + std::strerror(spawnError);
        return output;
    }
    char buffer[4096];
    // Reading to the end before waitpid() keeps a child with much output from blocking on a full
    // pipe while the parent waits for it.
    for (;;) {
        const ssize_t count = read(fds[0], buffer, sizeof buffer);
        if (count > 0) {
            output.text.append(buffer, static_cast<size_t>(count));
        } else if (count == 0 || errno != EINTR) {
            break;
        }
    }
    close(fds[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // An exit with 3 yields 3; a death by signal 9 yields 128 + 9 = 137.
    output.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return output;
}

std::vector<std::string> DriverServerRestart::existingUnits(std::string& error) const {
    std::vector<std::string> existing;
    for (const std::string& unit : units_) {
        const std::vector<std::string> argv{systemctl_, "--user", "show", "--property=LoadState", "--value", unit};
        const Output output = capture(argv);
        if (output.status != 0) {
            // One failed query discards the units found so far, so run() reports the error instead
            // of restarting a partial set.
            error = output.status < 0 ? output.text : failure(argv, output);
            return {};
        }
        // "not-found" for a unit this system does not have; "masked" ones cannot be restarted.
        if (trimmed(output.text) == "loaded") existing.push_back(unit);
    }
    return existing;
}

std::optional<std::string> DriverServerRestart::run() const {
    std::string error;
    const std::vector<std::string> units = existingUnits(error);
    if (!error.empty()) return error;
    if (units.empty()) return "systemd knows none of the units " + joined(units_);
    std::vector<std::string> argv{systemctl_, "--user", "restart"};
    argv.insert(argv.end(), units.begin(), units.end());
    const Output output = capture(argv);
    if (output.status == 0) return std::nullopt;
    return output.status < 0 ? output.text : failure(argv, output);
}

}  // namespace wexlo
