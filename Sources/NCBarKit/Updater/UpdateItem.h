#pragma once

#include <cstdint>
#include <string>

namespace wexlo {

// One release offered by the update feed.
struct UpdateItem {
    std::string version;
    std::string channel;  // empty: the default channel
    std::string url;
    uint64_t length = 0;
    std::string signature;  // Base64 Ed25519 signature of the archive

    bool operator==(const UpdateItem&) const = default;
};

}  // namespace wexlo
