#pragma once

#include <filesystem>

#include "NCBarKit/Settings/InMemorySettingsStore.h"

namespace wexlo {

// The user-defaults store on disk: one JSON object in one file, rewritten whole after every
// change through a temporary file that is flushed and renamed over the old one, so the file is
// always either the old or the new document. A file that does not parse is set aside as
// "<name>.corrupt" and the store starts empty. Failures to read or write never stop the
// program: they are reported once per kind on standard error and the values stay in memory.
class JsonSettingsStore final : public InMemorySettingsStore {
public:
    explicit JsonSettingsStore(std::filesystem::path file);

    // $XDG_CONFIG_HOME/jp.orvane7.wexlo/settings.json, with ~/.config when XDG_CONFIG_HOME is
    // unset, empty or relative.
    static std::filesystem::path standardLocation();

    const std::filesystem::path& file() const { return file_; }
    // Whether the last write reached the disk.
    bool lastWriteSucceeded() const { return lastWriteSucceeded_; }

protected:
    void documentChanged() override;

private:
    static nlohmann::json load(const std::filesystem::path& file);
    bool write() const;

    const std::filesystem::path file_;
    bool lastWriteSucceeded_ = true;
};

}  // namespace wexlo
