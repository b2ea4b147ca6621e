/*
 * Checks detached signatures over bytes in memory or over whole files. verifyFile loads both files
 * and passes them to verify, which decodes key and signature to their exact raw lengths before
 * libsodium sees them. Bad input of any kind gives false, the same answer as a wrong signature.
 */
#include "NCBarKit/Updater/Ed25519Signature.h"

#include <sodium.h>

#include <fstream>
#include <optional>
#include <sstream>
#include <vector>

namespace wexlo {
namespace {

// The spare byte lets a value one byte too long decode and then fail the length test; longer ones
// fail in the call. Decoding stops quietly at a foreign character, so end must have reached the
// end of the text.
std::optional<std::vector<unsigned char>> decode(std::string_view base64, size_t expectedLength) {
    std::vector<unsigned char> bytes(expectedLength + 1);
    size_t length = 0;
    const char* end = nullptr;
    if (sodium_base642bin(bytes.data(), bytes.size(), base64.data(), base64.size(), " \n\r\t", &length, &end,
                          sodium_base64_VARIANT_ORIGINAL) != 0 ||
        end != base64.data() + base64.size() || length != expectedLength) {
        return std::nullopt;
    }
    bytes.resize(length);
    return bytes;
}

// An empty file gives an empty string, not nullopt; as a signature it then fails the length test
// in decode.
std::optional<std::string> readAll(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return std::nullopt;
    }
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace

bool Ed25519Signature::verify(std::string_view data, std::string_view signatureBase64,
                              std::string_view publicKeyBase64) {
    // Returns 1 when the library is already initialised, so only negative values are failures.
    if (sodium_init() < 0) {
        return false;
    }
    const auto key = decode(publicKeyBase64, crypto_sign_PUBLICKEYBYTES);
    const auto signature = decode(signatureBase64, crypto_sign_BYTES);
    if (!key || !signature) {
        return false;
    }
    return crypto_sign_verify_detached(signature->data(), reinterpret_cast<const unsigned char*>(data.data()),
                                       data.size(), key->data()) == 0;
}

bool Ed25519Signature::verifyFile(const std::filesystem::path& file, const std::filesystem::path& signatureFile,
                                  std::string_view publicKeyBase64) {
    const auto data = readAll(file);
    auto signature = readAll(signatureFile);
    if (!data || !signature) {
        return false;
    }
    while (!signature->empty() && (signature->back() == '\n' || signature->back() == '\r')) {
        signature->pop_back();
    }
    return verify(*data, *signature, publicKeyBase64);
}

}  // namespace wexlo
