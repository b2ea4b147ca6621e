#pragma once

#include <filesystem>
#include <string>

#include "NCBarKit/LoginItem/LoginItemManaging.h"

namespace wexlo {

// An XDG autostart entry, $XDG_CONFIG_HOME/autostart/jp.orvane7.wexlo.desktop, that starts
// `executable`. The session starts it without asking the user to approve anything.
class XdgAutostartLoginItem final : public LoginItemManaging {
public:
    static constexpr const char* kFileName = "jp.orvane7.wexlo.desktop";

    explicit XdgAutostartLoginItem(std::filesystem::path executable);

    bool isEnabled() const override;
    void setEnabled(bool enabled) override;

    // Where the entry lives, from the environment at the time of the call.
    static std::filesystem::path entryPath();
    // The entry's text; throws std::runtime_error for a path no entry can express.
    static std::string entryText(const std::filesystem::path& executable);

private:
    std::filesystem::path executable_;
};

}  // namespace wexlo
