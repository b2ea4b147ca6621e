/*
 * Saves the archive under the user's cache folder and returns a sentence telling where it is. The
 * bytes go to a ".partial" file first and get the final name only once written, so a file under
 * that name is not a half-written one from here.
 */
#include "NCBarKit/Updater/StagingUpdateInstaller.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace wexlo {
namespace fs = std::filesystem;

std::string StagingUpdateInstaller::install(const UpdateItem& item, const std::string& verifiedArchive) {
    fs::path cache;
    // An empty or relative XDG_CACHE_HOME is passed over in favour of HOME.
    if (const char* xdg = std::getenv("XDG_CACHE_HOME"); xdg && *xdg && fs::path(xdg).is_absolute()) {
        cache = xdg;
    } else if (const char* home = std::getenv("HOME"); home && *home) {
        cache = fs::path(home) / ".cache";
    } else {
        throw std::runtime_error("there is no cache folder to keep it in");
    }
    const fs::path folder = cache / "jp.orvane7.wexlo" / "updates";
    std::error_code error;
    // The error is not looked at here: without the folder the stream below cannot open, and the
    // flush check reports it.
    fs::create_directories(folder, error);
    // The version has been checked to be digits and dots, so it is safe in a file name.
    const fs::path archive = folder / ("Wexlo-" + item.version + ".tar.gz");
    const fs::path partial = archive.string() + ".partial";
    {
        std::ofstream out(partial, std::ios::binary | std::ios::trunc);
        out.write(verifiedArchive.data(), static_cast<std::streamsize>(verifiedArchive.size()));
        if (!out.flush()) {
            throw std::runtime_error("it could not be saved in " + folder.string());
        }
    }
    // Both names are in one folder, so this is a plain rename that replaces an earlier archive of
    // the same version.
    fs::rename(partial, archive, error);
    if (error) {
        throw std::runtime_error("it could not be saved in " + folder.string());
    }
    return "It was saved as " + archive.string() + "; unpack it over the installation to finish.";
}

}  // namespace wexlo
