#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include "NCBarKit/Settings/InMemorySettingsStore.h"

namespace wexlo {

// The user-defaults store on disk: one JSON object in one file, rewritten whole after every
// change through a temporary file that is flushed and renamed over the old one, so the file is
// always either the old or the new document. When the file is a symbolic link the link stays
// and its target is replaced the same way, beside itself.
//
// Nothing in the file can stop or crash the program, and nothing the user had is lost:
// - only a regular file is read, opened without blocking; anything else (a FIFO, a device, a
//   directory), or a file that cannot be read, is left untouched and the store keeps its values
//   in memory only for the rest of the session;
// - a file that is too large, nests too deeply or is not a JSON object is set aside under a
//   name no earlier copy holds ("<name>.corrupt", then "<name>.corrupt-2", ...) and the store
//   starts empty.
// Each of these is reported once through `warn`, as are failures to save.
class JsonSettingsStore final : public InMemorySettingsStore {
public:
    using Warn = std::function<void(const std::string&)>;

    // Far beyond any real settings; a bound on what one launch reads and later rewrites.
    static constexpr std::uintmax_t maximumFileBytes = 1u << 20;
    // Our values nest two levels; the bound keeps every recursive walk of the document short.
    static constexpr int maximumNesting = 64;

    // `warn` receives each warning as one line without its newline; the default writes
    // "warning: <text>" to standard error.
    explicit JsonSettingsStore(std::filesystem::path file, Warn warn = {});

    // $XDG_CONFIG_HOME/jp.orvane7.wexlo/settings.json, with ~/.config when XDG_CONFIG_HOME is
    // unset, empty or relative.
    static std::filesystem::path standardLocation();

    const std::filesystem::path& file() const { return file_; }
    // Whether the last write reached the disk.
    bool lastWriteSucceeded() const { return lastWriteSucceeded_; }
    // The file was left alone at start: changes live in memory only until the program ends.
    bool isMemoryOnly() const { return memoryOnly_; }

protected:
    void documentChanged() override;

private:
    struct Loaded {
        nlohmann::json document;
        bool memoryOnly = false;
    };
    JsonSettingsStore(std::filesystem::path file, Warn warn, Loaded loaded);

    static Loaded load(const std::filesystem::path& file, const Warn& warn);
    bool write() const;

    const std::filesystem::path file_;
    const Warn warn_;
    const bool memoryOnly_;
    bool lastWriteSucceeded_ = true;
};

}  // namespace wexlo
