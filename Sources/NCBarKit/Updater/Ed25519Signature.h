#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace wexlo {

// Detached Ed25519 signatures in Base64, checked with libsodium.
struct Ed25519Signature {
    // False for any malformed key or signature.
    static bool verify(std::string_view data, std::string_view signatureBase64, std::string_view publicKeyBase64);
    // The file's bytes against a signature file that holds Base64 text; false when either is unreadable.
    static bool verifyFile(const std::filesystem::path& file, const std::filesystem::path& signatureFile,
                           std::string_view publicKeyBase64);
};

}  // namespace wexlo
