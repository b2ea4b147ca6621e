#pragma once

#include <cstdint>
#include <string>

namespace wexlo {

// Fetches one HTTPS resource. Blocking; never called on the main thread.
class HttpsClient {
public:
    virtual ~HttpsClient() = default;
    // The body, at most `maxBytes` of it (a longer body is an error). Throws UpdateError.
    virtual std::string fetch(const std::string& url, uint64_t maxBytes) = 0;
};

}  // namespace wexlo
