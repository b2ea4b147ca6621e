/*
 * Downloads one HTTPS resource into memory with a fresh curl handle per call. The transfer runs to
 * its end inside fetch, while append collects the chunks in a Body on fetch's stack. Failures of
 * any step leave as UpdateError whose text continues a sentence the caller begins.
 */
#include "NCBarKit/Updater/CurlHttpsClient.h"

#include <curl/curl.h>

#include <memory>
#include <mutex>

#include "NCBarKit/Updater/UpdateError.h"

namespace wexlo {
namespace {

struct Body {
    std::string bytes;
    uint64_t limit = 0;
    bool tooLarge = false;
};

// Returning less than was offered makes curl abort. With a limit of 10 and 8 bytes held, a chunk
// of 3 is refused whole, while a chunk of 2 fills the limit exactly and passes.
size_t append(char* data, size_t size, size_t count, void* context) {
    auto* body = static_cast<Body*>(context);
    const size_t bytes = size * count;
    if (body->bytes.size() + bytes > body->limit) {
        body->tooLarge = true;
        return 0;  // ends the transfer
    }
    body->bytes.append(data, bytes);
    return bytes;
}

}  // namespace

CurlHttpsClient::CurlHttpsClient(std::optional<std::string> caFile) : caFile_(std::move(caFile)) {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string CurlHttpsClient::fetch(const std::string& url, uint64_t maxBytes) {
    if (url.rfind("https://", 0) != 0) {
        throw UpdateError("is not offered over HTTPS");
    }
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
    if (!curl) {
        throw UpdateError("could not start a download");
    }
    Body body;
    body.limit = maxBytes;
    char errorText[CURL_ERROR_SIZE] = {};
    CURL* handle = curl.get();
    curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
    curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(handle, CURLOPT_MAXREDIRS, 5L);
    curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L);
    if (caFile_) {
        curl_easy_setopt(handle, CURLOPT_CAINFO, caFile_->c_str());
    }
    // Turns HTTP statuses of 400 and above into a failed result; otherwise a server's error page
    // would be returned as the body.
    curl_easy_setopt(handle, CURLOPT_FAILONERROR, 1L);
    curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT, 20L);
    // Gives up after 60 seconds below 1 byte per second, so a stalled transfer ends but a slow,
    // steady one may take as long as it needs.
    curl_easy_setopt(handle, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(handle, CURLOPT_LOW_SPEED_TIME, 60L);
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, append);
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, &body);
    curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, errorText);
    const CURLcode result = curl_easy_perform(handle);
    // Must come before the result check: the abort by append also shows up there, as a mere write
    // error.
    if (body.tooLarge) {
        throw UpdateError("is larger than expected");
    }
    if (result != CURLE_OK) {
        throw UpdateError(std::string("could not be downloaded: ") +
                          (errorText[0] != '\0' ? errorText : curl_easy_strerror(result)));
    }
    return std::move(body.bytes);
}

}  // namespace wexlo
