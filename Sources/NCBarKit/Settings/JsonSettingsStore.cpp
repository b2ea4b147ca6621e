#include "NCBarKit/Settings/JsonSettingsStore.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>

namespace wexlo {

namespace {

void warn(const std::string& text) {
    const std::string line = "warning: " + text + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
}

std::string errnoText(int error) {
    return std::error_code(error, std::generic_category()).message();
}

bool writeAll(int fd, const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

JsonSettingsStore::JsonSettingsStore(std::filesystem::path file)
    : InMemorySettingsStore(load(file)), file_(std::move(file)) {}

std::filesystem::path JsonSettingsStore::standardLocation() {
    std::filesystem::path base;
    if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg != nullptr && xdg[0] == '/') {
        base = xdg;
    } else {
        const char* home = std::getenv("HOME");
        if (home == nullptr || home[0] == '\0') {
            const passwd* entry = getpwuid(getuid());
            home = entry != nullptr ? entry->pw_dir : "/";
        }
        base = std::filesystem::path(home) / ".config";
    }
    return base / "jp.orvane7.wexlo" / "settings.json";
}

nlohmann::json JsonSettingsStore::load(const std::filesystem::path& file) {
    std::error_code missing;
    if (!std::filesystem::exists(file, missing)) {
        return nlohmann::json::object();
    }
    std::ifstream input(file, std::ios::binary);
    if (!input) {
        warn("cannot read settings " + file.string() + ": " + errnoText(errno));
        return nlohmann::json::object();
    }
    std::ostringstream bytes;
    bytes << input.rdbuf();
    nlohmann::json document = nlohmann::json::parse(bytes.str(), nullptr, /*allow_exceptions=*/false);
    if (document.is_object()) {
        return document;
    }
    // Keep the unreadable file for the user instead of overwriting it with the next change.
    std::filesystem::path aside = file;
    aside += ".corrupt";
    std::error_code error;
    std::filesystem::rename(file, aside, error);
    warn("settings " + file.string() + " are not a JSON object; " +
         (error ? "could not set them aside (" + error.message() + ")" : "moved to " + aside.string()) +
         "; starting with empty settings");
    return nlohmann::json::object();
}

void JsonSettingsStore::documentChanged() {
    const bool ok = write();
    if (!ok && lastWriteSucceeded_) {
        // Every later change retries; the warning is not repeated until a write succeeds again.
        warn("cannot save settings to " + file_.string() + "; changes are kept only until the app quits");
    }
    lastWriteSucceeded_ = ok;
}

bool JsonSettingsStore::write() const {
    const std::filesystem::path directory = file_.has_parent_path() ? file_.parent_path() : ".";
    std::error_code error;
    std::filesystem::create_directories(directory, error);
    if (error) {
        return false;
    }
    // Strings the audio system handed us may not be valid UTF-8: replace, never throw.
    const std::string bytes =
        document().dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
    std::string temporary = (directory / (file_.filename().string() + ".XXXXXX")).string();
    const int fd = ::mkstemp(temporary.data());
    if (fd < 0) {
        return false;
    }
    const bool written = writeAll(fd, bytes) && ::fsync(fd) == 0;
    const bool closed = ::close(fd) == 0;
    if (!written || !closed || ::rename(temporary.c_str(), file_.c_str()) != 0) {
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
