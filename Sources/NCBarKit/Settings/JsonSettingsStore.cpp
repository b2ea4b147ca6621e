#include "NCBarKit/Settings/JsonSettingsStore.h"

#include <fcntl.h>
#include <pwd.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <system_error>

namespace wexlo {

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr char kLeftAlone[] = "; the file is left untouched and changes are kept only until Wexlo quits";
constexpr int kMostSetAsideCopies = 999;

void warnOnStandardError(const std::string& text) {
    const std::string line = "warning: " + text + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
}

std::string errnoText(int error) { return std::error_code(error, std::generic_category()).message(); }

bool writeAll(int fd, const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

// The file that is really read, set aside and replaced: a symbolic link is followed to its
// target, even one that does not exist yet, so that the link itself is kept.
std::optional<fs::path> linkTarget(fs::path path) {
    for (int hop = 0; hop < 40; ++hop) {
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
        std::error_code error;
        const fs::path next = fs::read_symlink(path, error);
        if (error) return std::nullopt;
        path = next.is_absolute() ? next : path.parent_path() / next;
    }
    return std::nullopt;
}

// Stops at the first level beyond the limit, before any of it is built. The parser itself keeps
// its own stack, so a deep file costs no recursion here.
class NestingCheck final : public nlohmann::json_sax<json> {
public:
    bool tooDeep = false;

    bool null() override { return true; }
    bool boolean(bool) override { return true; }
    bool number_integer(number_integer_t) override { return true; }
    bool number_unsigned(number_unsigned_t) override { return true; }
    bool number_float(number_float_t, const string_t&) override { return true; }
    bool string(string_t&) override { return true; }
    bool binary(binary_t&) override { return true; }
    bool start_object(std::size_t) override { return enter(); }
    bool key(string_t&) override { return true; }
    bool end_object() override { return leave(); }
    bool start_array(std::size_t) override { return enter(); }
    bool end_array() override { return leave(); }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

private:
    bool enter() {
        tooDeep = ++depth_ > JsonSettingsStore::maximumNesting;
        return !tooDeep;
    }
    bool leave() {
        --depth_;
        return true;
    }
    int depth_ = 0;
};

// A name beside `file` that no earlier copy holds; the rename never replaces anything.
std::optional<fs::path> setAside(const fs::path& file, int& error) {
    for (int copy = 1; copy <= kMostSetAsideCopies; ++copy) {
        fs::path aside = file;
        aside += copy == 1 ? std::string(".corrupt") : ".corrupt-" + std::to_string(copy);
        if (::renameat2(AT_FDCWD, file.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) == 0) return aside;
        if (errno == EINVAL) {
            // A file system without RENAME_NOREPLACE: a hard link refuses an existing name too.
            if (::link(file.c_str(), aside.c_str()) == 0) {
                if (::unlink(file.c_str()) == 0) return aside;
                error = errno;
                ::unlink(aside.c_str());
                return std::nullopt;
            }
        }
        if (errno != EEXIST) {
            error = errno;
            return std::nullopt;
        }
    }
    error = EEXIST;
    return std::nullopt;
}

}  // namespace

JsonSettingsStore::JsonSettingsStore(fs::path file, Warn warn)
    : JsonSettingsStore(file, warn ? warn : Warn(warnOnStandardError), load(file, warn ? warn : warnOnStandardError)) {}

JsonSettingsStore::JsonSettingsStore(fs::path file, Warn warn, Loaded loaded)
    : InMemorySettingsStore(std::move(loaded.document)),
      file_(std::move(file)),
      warn_(std::move(warn)),
      memoryOnly_(loaded.memoryOnly) {}

fs::path JsonSettingsStore::standardLocation() {
    fs::path base;
    if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg != nullptr && xdg[0] == '/') {
        base = xdg;
    } else {
        const char* home = std::getenv("HOME");
        if (home == nullptr || home[0] == '\0') {
            const passwd* entry = getpwuid(getuid());
            home = entry != nullptr ? entry->pw_dir : "/";
        }
        base = fs::path(home) / ".config";
    }
    return base / "jp.orvane7.wexlo" / "settings.json";
}

JsonSettingsStore::Loaded JsonSettingsStore::load(const fs::path& file, const Warn& warn) {
    const Loaded fresh{json::object(), false};
    const Loaded inMemory{json::object(), true};

    // Without O_NONBLOCK a FIFO would hold the launch until some writer appeared.
    const int fd = ::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT || errno == ENOTDIR) return fresh;
        warn("cannot read settings " + file.string() + " (" + errnoText(errno) + ")" + kLeftAlone);
        return inMemory;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        warn("settings " + file.string() + " is not a regular file" + kLeftAlone);
        return inMemory;
    }
    // One byte past the limit tells a file that is too large from one that just fits.
    std::string bytes(maximumFileBytes + 1, '\0');
    size_t size = 0;
    int readError = 0;
    while (size < bytes.size()) {
        const ssize_t n = ::read(fd, bytes.data() + size, bytes.size() - size);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) readError = errno;
        if (n <= 0) break;
        size += static_cast<size_t>(n);
    }
    ::close(fd);
    if (readError != 0) {
        warn("cannot read settings " + file.string() + " (" + errnoText(readError) + ")" + kLeftAlone);
        return inMemory;
    }
    bytes.resize(size);

    std::string problem;
    json document;
    NestingCheck nesting;
    if (size > maximumFileBytes) {
        problem = "are larger than " + std::to_string(maximumFileBytes / (1u << 20)) + " MiB";
    } else if (!json::sax_parse(bytes, &nesting) && nesting.tooDeep) {
        problem = "nest deeper than " + std::to_string(maximumNesting) + " levels";
    } else {
        document = json::parse(bytes, nullptr, /*allow_exceptions=*/false);
        if (document.is_object()) return {std::move(document), false};
        problem = "are not a JSON object";
    }

    // Keep the unusable file for the user instead of overwriting it with the next change.
    const std::optional<fs::path> target = linkTarget(file);
    int error = ELOOP;
    const std::optional<fs::path> aside = target ? setAside(*target, error) : std::nullopt;
    if (!aside) {
        warn("settings " + file.string() + " " + problem + " and could not be set aside (" + errnoText(error) + ")" +
             kLeftAlone);
        return inMemory;
    }
    std::error_code ignored;
    const fs::path shown = fs::weakly_canonical(*aside, ignored);
    warn("settings " + file.string() + " " + problem + "; moved to " + (shown.empty() ? *aside : shown).string() +
         "; starting with empty settings");
    return fresh;
}

void JsonSettingsStore::documentChanged() {
    if (memoryOnly_) return;
    const bool ok = write();
    if (!ok && lastWriteSucceeded_) {
        // Every later change retries; the warning is not repeated until a write succeeds again.
        warn_("cannot save settings to " + file_.string() + "; changes are kept only until Wexlo quits");
    }
    lastWriteSucceeded_ = ok;
}

bool JsonSettingsStore::write() const {
    const std::optional<fs::path> target = linkTarget(file_);
    if (!target) return false;
    const fs::path directory = target->has_parent_path() ? target->parent_path() : ".";
    std::error_code error;
    fs::create_directories(directory, error);
    if (error) return false;
    // Strings the audio system handed us may not be valid UTF-8: replace, never throw.
    const std::string bytes = document().dump(2, ' ', false, json::error_handler_t::replace) + "\n";
    std::string temporary = (directory / (target->filename().string() + ".XXXXXX")).string();
    const int fd = ::mkstemp(temporary.data());
    if (fd < 0) return false;
    const bool written = writeAll(fd, bytes) && ::fsync(fd) == 0;
    const bool closed = ::close(fd) == 0;
    if (!written || !closed || ::rename(temporary.c_str(), target->c_str()) != 0) {
        ::unlink(temporary.c_str());
        return false;
    }
    // The rename itself reaches the disk with the directory.
    if (const int dirfd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dirfd >= 0) {
        ::fsync(dirfd);
        ::close(dirfd);
    }
    return true;
}

}  // namespace wexlo
