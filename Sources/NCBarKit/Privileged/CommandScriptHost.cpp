#include "NCBarKit/Privileged/CommandScriptHost.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "NCCore/Support/UTF8Lossy.h"

extern char** environ;

namespace wexlo {
namespace {

std::string trimmed(const std::string& text) {
    const char* space = " \t\n\r\v\f";
    const auto first = text.find_first_not_of(space);
    if (first == std::string::npos) {
        return {};
    }
    return text.substr(first, text.find_last_not_of(space) - first + 1);
}

std::string lowercased(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return text;
}

}  // namespace

CommandScriptHost::CommandScriptHost(std::string program, std::vector<std::string> argumentsBeforeScript)
    : program_(std::move(program)), arguments_(std::move(argumentsBeforeScript)) {}

CommandScriptHost CommandScriptHost::pkexec() { return CommandScriptHost(kPkexec, {"/bin/sh", "-c"}); }

PrivResult CommandScriptHost::interpret(int exitStatus, const std::string& standardError,
                                        const std::string& programName) {
    if (exitStatus == 0) {
        return PrivResult::ok();
    }
    const std::string text = decodeUTF8Lossy(standardError) == standardError ? trimmed(standardError) : std::string();
    if (exitStatus == kDismissedStatus || text.find("-128") != std::string::npos ||
        lowercased(text).find("cancel") != std::string::npos) {
        return PrivResult::canceled();
    }
    if (!text.empty()) {
        return PrivResult::failed(text);
    }
    return PrivResult::failed(programName + " exit " + std::to_string(exitStatus));
}

PrivResult CommandScriptHost::run(const std::string& script) {
    int pipeFDs[2];
    if (pipe2(pipeFDs, O_CLOEXEC) != 0) {
        return PrivResult::failed(std::strerror(errno));
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, pipeFDs[1], STDERR_FILENO);

    std::vector<std::string> argv{program_};
    argv.insert(argv.end(), arguments_.begin(), arguments_.end());
    argv.push_back(script);
    std::vector<char*> pointers;
    for (auto& argument : argv) {
        pointers.push_back(argument.data());
    }
    pointers.push_back(nullptr);

    pid_t pid = 0;
    const int spawnError = posix_spawn(&pid, program_.c_str(), &actions, nullptr, pointers.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(pipeFDs[1]);
    if (spawnError != 0) {
        close(pipeFDs[0]);
        return PrivResult::failed(std::strerror(spawnError));
    }

    std::string standardError;
    char buffer[4096];
    for (;;) {
        const ssize_t count = read(pipeFDs[0], buffer, sizeof buffer);
        if (count > 0) {
            standardError.append(buffer, static_cast<size_t>(count));
        } else if (count == 0 || errno != EINTR) {
            break;
        }
    }
    close(pipeFDs[0]);

    int waitStatus = 0;
    while (waitpid(pid, &waitStatus, 0) < 0 && errno == EINTR) {
    }
    const int exitStatus = WIFEXITED(waitStatus) ? WEXITSTATUS(waitStatus) : 128 + WTERMSIG(waitStatus);
    return interpret(exitStatus, standardError, std::filesystem::path(program_).filename().string());
}

}  // namespace wexlo
