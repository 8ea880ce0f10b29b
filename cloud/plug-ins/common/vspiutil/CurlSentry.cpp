#include "CurlSentry.h"

#include <curl/curl.h>

namespace Qstr {
namespace Plugin {
namespace Common {

CurlSentry* CurlSentry::instance() {
    static CurlSentry sentry;
    return &sentry;
}

int CurlSentry::initialize() {
    if (started_) return 0;
    CURLcode result = curl_global_init(CURL_GLOBAL_ALL);
    if (result != CURLE_OK) return static_cast<int>(result);
    started_ = true;
    return 0;
}

int CurlSentry::cleanup() {
    // libcurl's cleanup cannot report anything; a cleanup without a start is
    // the one mismatch worth reporting.
    if (!started_) return 1;
    curl_global_cleanup();
    started_ = false;
    return 0;
}

}  // namespace Common
}  // namespace Plugin
}  // namespace Qstr
