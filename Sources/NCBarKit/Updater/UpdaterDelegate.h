#pragma once

#include <set>
#include <string>

namespace wexlo {

// Answers the updater's questions; it keeps its own defaults for anything not asked here.
class UpdaterDelegate {
public:
    virtual ~UpdaterDelegate() = default;
    // Channels the updater may offer besides the default one.
    virtual std::set<std::string> allowedChannels() const = 0;
};

}  // namespace wexlo
