// Reading a model archive's config.ini through /usr/bin/tar, before the library is asked to
// load anything: defects seen here become ordinary errors instead of failures inside the engine.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "NCCore/Engines/DFN3ModelReadError.h"
#include "NCCore/Engines/DFN3Suppressor.h"
#include "NCCore/Support/UTF8Lossy.h"
#include "korvel/DfParams.h"

extern char** environ;

namespace wexlo {
namespace {

class Pipe {
public:
    Pipe() {
        if (pipe2(fds_.data(), O_CLOEXEC) != 0) fds_ = {-1, -1};
    }
    ~Pipe() {
        closeRead();
        closeWrite();
    }
    Pipe(const Pipe&) = delete;
    Pipe& operator=(const Pipe&) = delete;
    bool ok() const { return fds_[0] >= 0; }
    int readEnd() const { return fds_[0]; }
    int writeEnd() const { return fds_[1]; }
    void closeRead() { closeFd(fds_[0]); }
    void closeWrite() { closeFd(fds_[1]); }

private:
    static void closeFd(int& fd) {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
    std::array<int, 2> fds_{-1, -1};
};

std::string trimWhitespace(const std::string& s) {
    auto space = [](unsigned char c) {
        return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
    };
    size_t b = 0, e = s.size();
    while (b < e && space(static_cast<unsigned char>(s[b]))) ++b;
    while (e > b && space(static_cast<unsigned char>(s[e - 1]))) --e;
    return s.substr(b, e - b);
}

// Drains both pipes together so a chatty stderr cannot stall the child while stdout is read.
// A read failure leaves what was read so far (tar's stderr counts as empty then). Stops early,
// with the reason, as soon as stdout grows past `outLimit` or `watch` objects to what came so far.
std::optional<std::string> drain(int outFd, int errFd, std::string& out, std::string& err, size_t outLimit,
                                 const std::string& overflowReason, const DFN3Suppressor::TarWatch& watch) {
    std::array<pollfd, 2> fds{pollfd{outFd, POLLIN, 0}, pollfd{errFd, POLLIN, 0}};
    std::array<std::string*, 2> sinks{&out, &err};
    std::array<char, 16384> buffer{};
    int open = 2;
    while (open > 0) {
        int ready = ::poll(fds.data(), fds.size(), -1);
        if (ready < 0) {
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        for (size_t i = 0; i < fds.size(); ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            ssize_t n = ::read(fds[i].fd, buffer.data(), buffer.size());
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                fds[i].fd = -1;
                --open;
                continue;
            }
            sinks[i]->append(buffer.data(), static_cast<size_t>(n));
            if (i == 0 && out.size() > outLimit) return overflowReason;
            if (i == 0 && watch) {
                if (std::optional<std::string> objection = watch(out)) return objection;
            }
            // tar's complaints are a line or two; more is not worth keeping.
            if (i == 1 && err.size() > outLimit) err.resize(outLimit);
        }
    }
    return std::nullopt;
}

// GNU tar's verbose line with numeric owners: "MODE UID/GID SIZE DATE TIME NAME[ -> TARGET]".
struct ListedMember {
    std::string name;
    uint64_t size = 0;
};

std::optional<ListedMember> parseVerboseLine(const std::string& line) {
    size_t at = 0;
    std::array<std::string, 5> fields;
    for (std::string& field : fields) {
        while (at < line.size() && line[at] == ' ') ++at;
        const size_t end = line.find(' ', at);
        if (end == std::string::npos) return std::nullopt;
        field = line.substr(at, end - at);
        at = end;
    }
    if (at >= line.size()) return std::nullopt;
    ListedMember m;
    m.name = line.substr(at + 1);
    if (fields[0].starts_with("l")) m.name = m.name.substr(0, m.name.find(" -> "));
    if (fields[0].starts_with("h")) m.name = m.name.substr(0, m.name.find(" link to "));
    for (char c : fields[2]) {
        if (c < '0' || c > '9') return m;  // a device's "major,minor": no data
        if (m.size > (UINT64_MAX - 9) / 10) {
            m.size = UINT64_MAX;
            return m;
        }
        m.size = m.size * 10 + static_cast<uint64_t>(c - '0');
    }
    return m;
}

std::string mib(uint64_t bytes) { return std::to_string(bytes >> 20) + " MiB"; }

}  // namespace

std::string DFN3Suppressor::runTar(const std::vector<std::string>& arguments, size_t outputLimit,
                                   const std::string& overflowReason, const TarWatch& watch) {
    Pipe out, err;
    if (!out.ok() || !err.ok()) {
        throw ModelReadError(std::string("could not run tar: ") + std::strerror(errno));
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out.writeEnd(), STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err.writeEnd(), STDERR_FILENO);

    // The arguments go to tar as they are: no shell sees them.
    std::string program = "/usr/bin/tar";
    std::vector<char*> argv;
    argv.push_back(program.data());
    std::vector<std::string> copies(arguments);
    for (std::string& a : copies) argv.push_back(a.data());
    argv.push_back(nullptr);

    pid_t pid = 0;
    int spawnError = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawnError != 0) {
        throw ModelReadError(std::string("could not run tar: ") + std::strerror(spawnError));
    }
    out.closeWrite();
    err.closeWrite();

    std::string stdoutBytes, stderrBytes;
    const std::string tooMuch = !overflowReason.empty()
                                    ? overflowReason
                                    : "tar " + (arguments.empty() ? std::string() : arguments.front()) +
                                          " wrote more than " + std::to_string(outputLimit >> 10) + " KiB";
    const std::optional<std::string> stopped =
        drain(out.readEnd(), err.readEnd(), stdoutBytes, stderrBytes, outputLimit, tooMuch, watch);
    if (stopped) ::kill(pid, SIGKILL);

    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (stopped) throw ModelReadError(*stopped);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
        return decodeUTF8Lossy(stdoutBytes);
    }
    std::string message = "tar " + (arguments.empty() ? std::string() : arguments.front()) + " failed";
    std::string detail = trimWhitespace(decodeUTF8Lossy(stderrBytes));
    if (!detail.empty()) message += ": " + detail;
    throw ModelReadError(message);
}

std::string DFN3Suppressor::readConfigINI(const std::string& path) {
    // Verbose, so that every member's size is seen as tar reaches its header: a gzip bomb is
    // stopped there instead of being inflated to its end just to be listed.
    std::vector<ListedMember> members;
    size_t parsed = 0;
    uint64_t total = 0;
    TarWatch watch = [&](const std::string& listing) -> std::optional<std::string> {
        for (size_t end; (end = listing.find('\n', parsed)) != std::string::npos; parsed = end + 1) {
            std::optional<ListedMember> m = parseVerboseLine(listing.substr(parsed, end - parsed));
            if (!m) continue;
            if (m->size > korvel::max_member_bytes) {
                return "member " + decodeUTF8Lossy(m->name) + " unpacks to more than " + mib(korvel::max_member_bytes);
            }
            total += m->size;
            if (total > korvel::max_total_bytes)
                return "members unpack to more than " + mib(korvel::max_total_bytes) + " in all";
            members.push_back(std::move(*m));
        }
        return std::nullopt;
    };
    runTar({"-tzf", path, "--verbose", "--numeric-owner"}, maxListingBytes, {}, watch);
    std::string entry;
    for (const ListedMember& m : members) {
        const std::string line = decodeUTF8Lossy(m.name);
        const std::string suffix = "/config.ini";
        if (line == "config.ini" ||
            (line.size() >= suffix.size() && line.compare(line.size() - suffix.size(), suffix.size(), suffix) == 0)) {
            entry = line;
            break;
        }
    }
    if (entry.empty()) throw ModelReadError("archive contains no config.ini");
    // "--" keeps a member name that begins with '-' from being read as an option.
    // --occurrence: stop at that member instead of reading the rest of the archive.
    return runTar({"-xzOf", path, "--occurrence=1", "--", entry}, maxConfigBytes,
                  "config.ini is larger than " + std::to_string(maxConfigBytes >> 10) + " KiB");
}

}  // namespace wexlo
