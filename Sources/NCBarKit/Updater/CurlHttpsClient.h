#pragma once

#include <optional>
#include <string>

#include "NCBarKit/Updater/HttpsClient.h"

namespace wexlo {

// libcurl, HTTPS only (redirects too), the peer's certificate and host name always verified
// against the system's CAs or `caFile`.
class CurlHttpsClient final : public HttpsClient {
public:
    explicit CurlHttpsClient(std::optional<std::string> caFile = std::nullopt);
    std::string fetch(const std::string& url, uint64_t maxBytes) override;

private:
    std::optional<std::string> caFile_;
};

}  // namespace wexlo
