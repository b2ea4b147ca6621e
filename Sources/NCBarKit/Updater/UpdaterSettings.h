#pragma once

#include <chrono>
#include <string>

namespace wexlo {

// The update settings the application carries (its bundle settings).
struct UpdaterSettings {
    bool automaticChecks = true;
    std::chrono::seconds checkInterval{86400};
    std::string feedURL;
    // Base64 of the 32-byte Ed25519 key that signs the update archives and the executable.
    std::string publicKey;
    std::string currentVersion;

    static UpdaterSettings bundled();
};

}  // namespace wexlo
