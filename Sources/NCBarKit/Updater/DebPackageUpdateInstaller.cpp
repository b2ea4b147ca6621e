/*
 * Hands a verified package to the privileged host and turns the outcome into a message or an
 * exception. install writes the bytes into a PrivateFolder, computes their SHA-256 and builds a
 * shell script around both the path and the digest. The script works on a copy of its own, so the
 * digest ties what apt-get gets to the bytes passed in. The user's folder must outlive the run,
 * since the script reads from it.
 */
#include "NCBarKit/Updater/DebPackageUpdateInstaller.h"

#include <sodium.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "NCBarKit/Privileged/ShellQuoting.h"

namespace wexlo {
namespace fs = std::filesystem;

namespace {

// The user's copy lives in a private folder of its own; it goes when the install is over.
class PrivateFolder {
public:
    PrivateFolder() {
        fs::path parent = fs::temp_directory_path();
        if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && fs::path(runtime).is_absolute()) {
            parent = runtime;
        }
        std::string pattern = (parent / "wexlo-update.XXXXXX").string();
        // mkdtemp creates the folder with access for its owner only and replaces the X's inside
        // pattern, so path can be taken from pattern only afterwards.
        if (!mkdtemp(pattern.data())) throw std::runtime_error("it could not be saved for the installer");
        path = pattern;
    }
    ~PrivateFolder() {
        std::error_code ignored;
        fs::remove_all(path, ignored);
    }
    fs::path path;
};

}  // namespace

DebPackageUpdateInstaller::DebPackageUpdateInstaller(std::shared_ptr<PrivilegedScriptHost> host)
    : DebPackageUpdateInstaller(std::move(host), Commands()) {}

DebPackageUpdateInstaller::DebPackageUpdateInstaller(std::shared_ptr<PrivilegedScriptHost> host, Commands commands)
    : host_(std::move(host)), commands_(std::move(commands)) {}

std::string DebPackageUpdateInstaller::sha256Hex(const std::string& bytes) {
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    // Two digits per byte and the closing null: 65 characters for the 32-byte digest.
    char hex[2 * sizeof digest + 1];
    sodium_bin2hex(hex, sizeof hex, digest, sizeof digest);
    return hex;
}

// The copy is made before the digest check, so a later change to userCopy has no effect. The
// single-quoted trap expands $d only on exit and removes the folder on success and failure alike.
// Under set -e a failing command ends the script; the two "if !" forms keep control long enough to
// print a reason to stderr and choose the exit code, 3 for a digest mismatch and 100 for apt-get,
// of whose errors only the last line is passed on.
std::string DebPackageUpdateInstaller::script(const std::string& userCopy, const std::string& sha256) const {
    // apt's sandbox user reads the package, so the folder is 0755, but only root can write it.
    return "set -e\n"
           "d=$(/usr/bin/mktemp -d " +
           shellQuote(commands_.stagingParent + "/wexlo-update.XXXXXX") +
           ")\n"
           "trap '/usr/bin/rm -rf \"$d\"' EXIT\n"
           "/usr/bin/chmod 0755 \"$d\"\n"
           "/usr/bin/cp -- " +
           shellQuote(userCopy) +
           " \"$d/wexlo.deb\"\n"
           "/usr/bin/chmod 0644 \"$d/wexlo.deb\"\n"
           "if ! echo '" +
           sha256 +
           "  '\"$d/wexlo.deb\" | /usr/bin/sha256sum --check --status; then\n"
           "  echo 'the package changed after it was verified' >&2\n"
           "  exit 3\n"
           "fi\n"
           "if ! DEBIAN_FRONTEND=noninteractive " +
           shellQuote(commands_.aptGet) +
           " install -y \"$d/wexlo.deb\" 2>\"$d/apt.err\"; then\n"
           "  /usr/bin/tail -n 1 \"$d/apt.err\" >&2\n"
           "  exit 100\n"
           "fi\n";
}

std::string DebPackageUpdateInstaller::install(const UpdateItem& item, const std::string& verifiedArchive) {
    if (sodium_init() < 0) throw std::runtime_error("the checksum library could not start");
    PrivateFolder folder;
    const fs::path userCopy = folder.path / "wexlo.deb";
    {
        std::ofstream out(userCopy, std::ios::binary | std::ios::trunc);
        out.write(verifiedArchive.data(), static_cast<std::streamsize>(verifiedArchive.size()));
        // Flushing brings buffered write errors to light, and a failed open too; the block then
        // closes the file before the script copies it.
        if (!out.flush()) throw std::runtime_error("it could not be saved for the installer");
    }
    const PrivResult result = host_->run(script(userCopy.string(), sha256Hex(verifiedArchive)));
    switch (result.kind) {
        case PrivResult::Kind::ok:
            return "It is installed; Wexlo restarts now.";
        case PrivResult::Kind::canceled:
            throw std::runtime_error("the installation was canceled");
        case PrivResult::Kind::failed:
            break;
    }
    // Drops the closing full stops, so "disk full." ends up as "the installation failed: disk
    // full".
    std::string message = result.message;
    while (!message.empty() && message.back() == '.') message.pop_back();
    throw std::runtime_error("the installation failed: " + message);
}

}  // namespace wexlo
