/*
 * Turns start at login on or off by writing or deleting a desktop entry in the user's autostart
 * folder. No state is kept besides the executable's path: each call works out the entry's location
 * from the environment and looks at the disk again. Failures to change the entry are thrown, while
 * a failed lookup counts as disabled.
 */
#include "NCBarKit/LoginItem/XdgAutostartLoginItem.h"

#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <system_error>

namespace wexlo {
namespace fs = std::filesystem;

namespace {

// One Exec argument: quoted when it holds a reserved character, '%' doubled, and then
// backslashes escaped once more because Exec is also a string value.
std::string execArgument(const std::string& argument) {
    if (argument.find_first_of("\n\r") != std::string::npos) {
        throw std::runtime_error("the program path contains a line break");
    }
    const bool needsQuotes = argument.find_first_of(" \t\"'\\><~|&;$*?#()`") != std::string::npos;
    std::string quoted = needsQuotes ? "\"" : "";
    // Two passes, in this order: /opt/my $app/100% first becomes "/opt/my \$app/100%" with its
    // quotes, then "/opt/my \\$app/100%%". A backslash in the path ends up as four.
    for (char c : argument) {
        if (needsQuotes && (c == '"' || c == '`' || c == '$' || c == '\\')) {
            quoted += '\\';
        }
        quoted += c;
    }
    if (needsQuotes) {
        quoted += '"';
    }
    std::string value;
    for (char c : quoted) {
        if (c == '%') {
            value += "%%";
        } else if (c == '\\') {
            value += "\\\\";
        } else {
            value += c;
        }
    }
    return value;
}

}  // namespace

XdgAutostartLoginItem::XdgAutostartLoginItem(fs::path executable) : executable_(std::move(executable)) {}

fs::path XdgAutostartLoginItem::entryPath() {
    fs::path config;
    // A relative XDG_CONFIG_HOME is ignored like an empty one, and HOME is tried next.
    if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg && fs::path(xdg).is_absolute()) {
        config = xdg;
    } else if (const char* home = std::getenv("HOME"); home && *home) {
        config = fs::path(home) / ".config";
    } else {
        throw std::runtime_error("neither XDG_CONFIG_HOME nor HOME is set");
    }
    return config / "autostart" / kFileName;
}

std::string XdgAutostartLoginItem::entryText(const fs::path& executable) {
    return "[Desktop Entry]\n"
           "Type=Application\n"
           "Name=Wexlo\n"
           "Comment=Noise suppression for online meetings\n"
           "Exec=" +
           execArgument(executable.string()) +
           "\n"
           "Icon=jp.orvane7.wexlo\n"
           "Terminal=false\n"
           "X-GNOME-Autostart-enabled=true\n";
}

bool XdgAutostartLoginItem::isEnabled() const {
    std::error_code error;
    fs::path path;
    try {
        path = entryPath();
    } catch (const std::runtime_error&) {
        return false;
    }
    std::ifstream in(path);
    if (!in) {
        return false;
    }
    // A session skips an entry marked hidden or disabled.
    for (std::string line; std::getline(in, line);) {
        if (line == "Hidden=true" || line == "X-GNOME-Autostart-enabled=false") {
            return false;
        }
    }
    return true;
}

void XdgAutostartLoginItem::setEnabled(bool enabled) {
    const fs::path path = entryPath();
    std::error_code error;
    if (!enabled) {
        // remove() also returns false when there is no entry, but without an error, so disabling
        // twice is not a failure.
        if (!fs::remove(path, error) && error) {
            throw std::runtime_error("could not remove " + path.string() + ": " + error.message());
        }
        return;
    }
    // Built before the disk is touched, so a path that no entry can express throws and leaves
    // nothing behind.
    const std::string text = entryText(executable_);
    fs::create_directories(path.parent_path(), error);
    if (error) {
        throw std::runtime_error("could not create " + path.parent_path().string() + ": " + error.message());
    }
    // Written beside the entry and renamed over it, so a session never reads a half-written entry
    // and a failed write leaves the old one in place.
    const fs::path temporary = path.string() + ".tmp";
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out << text;
        // Also catches a file that could not be opened, since the stream is then already in a
        // failed state. The enclosing block closes the file before the rename.
        if (!out.flush()) {
            throw std::runtime_error("could not write " + temporary.string());
        }
    }
    fs::rename(temporary, path, error);
    if (error) {
        fs::remove(temporary, error);
        throw std::runtime_error("could not write " + path.string());
    }
}

}  // namespace wexlo
