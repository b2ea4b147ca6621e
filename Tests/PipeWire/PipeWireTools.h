#pragma once

// Client side of the private PipeWire session that scripts/pipewire-session starts: only that
// server is ever used. Shared by the PipeWire tests and measurements.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace wexlo::testing {

inline std::string readFileLine(const std::string& path) {
    std::ifstream file(path);
    std::string line;
    std::getline(file, line);
    return line;
}

inline std::string pipewireSession() {
    const char* session = std::getenv("WEXLO_PIPEWIRE_SESSION");
    return session ? session : "";
}

// Points this process, and every tool it starts, at the private server. False without a session.
inline bool enterPipeWireSession(const std::string& session) {
    if (session.empty()) {
        return false;
    }
    const std::string runtime = readFileLine(session + "/runtime");
    if (runtime.empty()) {
        return false;
    }
    setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    setenv("PIPEWIRE_RUNTIME_DIR", runtime.c_str(), 1);
    setenv("PIPEWIRE_REMOTE", "pipewire-0", 1);
    setenv("XDG_CONFIG_HOME", (runtime + "/config").c_str(), 1);
    setenv("XDG_STATE_HOME", (runtime + "/state").c_str(), 1);
    unsetenv("PULSE_SERVER");
    const std::string dbus = readFileLine(runtime + "/dbus");
    if (auto eq = dbus.find('='); eq != std::string::npos) {
        setenv(dbus.substr(0, eq).c_str(), dbus.substr(eq + 1).c_str(), 1);
    }
    setenv("WEXLO_PIPEWIRE_SESSION", session.c_str(), 1);
    return true;
}

inline bool enterPrivatePipeWire() { return enterPipeWireSession(pipewireSession()); }

// Runs a shell command (a PipeWire tool) and returns its standard output.
inline std::string shellOutput(const std::string& command) {
    std::string out;
    if (FILE* pipe = popen(command.c_str(), "r")) {
        char buffer[4096];
        size_t n;
        while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
        pclose(pipe);
    }
    return out;
}

inline int shell(const std::string& command) { return std::system(command.c_str()); }

inline bool restartPrivatePipeWire() {
    return shell(std::string(WEXLO_SOURCE_ROOT) + "/scripts/pipewire-session restart '" + pipewireSession() + "'") == 0;
}

// The global id of the node named `name`, or -1.
inline long nodeID(const std::string& name) {
    const std::string out = shellOutput("pw-cli ls Node 2>/dev/null");
    long current = -1;
    size_t pos = 0;
    while (pos < out.size()) {
        size_t end = out.find('\n', pos);
        if (end == std::string::npos) end = out.size();
        const std::string line = out.substr(pos, end - pos);
        if (auto at = line.find("id "); at != std::string::npos && line.find("type") != std::string::npos) {
            current = std::strtol(line.c_str() + at + 3, nullptr, 10);
        }
        if (line.find("node.name = \"" + name + "\"") != std::string::npos) return current;
        pos = end + 1;
    }
    return -1;
}

// Creates a null-audio-sink node that outlives pw-cli (like the session's stand-ins).
inline void createNullNode(const std::string& name, const std::string& description, const std::string& mediaClass,
                           const std::string& positions) {
    shell("pw-cli create-node adapter '{ factory.name = support.null-audio-sink node.name = \"" + name +
          "\" node.description = \"" + description + "\" media.class = \"" + mediaClass + "\" audio.position = [ " +
          positions +
          " ] audio.rate = 48000 priority.session = 2000 object.linger = true"
          " session.suspend-timeout-seconds = 0 }' >/dev/null 2>&1");
}

inline bool eventually(const std::function<bool()>& condition,
                       std::chrono::milliseconds timeout = std::chrono::milliseconds(5000)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return condition();
}

}  // namespace wexlo::testing

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <vector>

namespace wexlo::testing {

// A PipeWire tool run by a test, ended with SIGINT (recorders then finish their file).
class ChildProcess {
public:
    explicit ChildProcess(std::vector<std::string> argv) {
        // Built before the fork: the child of a threaded process must not allocate, another thread
        // may have held the allocator's lock at the fork.
        std::vector<char*> args;
        for (auto& arg : argv) args.push_back(arg.data());
        args.push_back(nullptr);
        pid_ = fork();
        if (pid_ == 0) {
            execvp(args[0], args.data());
            _exit(127);
        }
    }
    ~ChildProcess() { stop(); }
    pid_t pid() const { return pid_; }
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // Waits for the tool to end by itself (a player at the end of its file).
    bool waitForExit(std::chrono::milliseconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (pid_ > 0 && std::chrono::steady_clock::now() < deadline) {
            if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
                pid_ = -1;
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return pid_ <= 0;
    }

    void stop() {
        if (pid_ <= 0) return;
        kill(pid_, SIGINT);
        for (int i = 0; i < 100; ++i) {
            if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
                pid_ = -1;
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
};

// Links two ports ("node:port") once both exist.
inline bool linkPorts(const std::string& output, const std::string& input) {
    return eventually([&] { return shell("pw-link '" + output + "' '" + input + "' >/dev/null 2>&1") == 0; });
}

}  // namespace wexlo::testing
