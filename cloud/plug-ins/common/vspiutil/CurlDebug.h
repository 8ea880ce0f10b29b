// libcurl's debug callback of the common library: hands libcurl's own trace
// to the host's log callback of the session given as user pointer.
#pragma once

#include <cstddef>
#include <string>

#include <curl/curl.h>

namespace Qstr {
namespace Plugin {
namespace Common {

class CurlDebug {
public:
    // The CURLOPT_DEBUGFUNCTION callback; userp is the host session
    // (sts_session_def_v7_t) or null. Always answers 0.
    static int logger(CURL* handle, curl_infotype type, char* data, size_t size, void* userp);

    // The text of size bytes of a header block with the values of the headers
    // that identify or authenticate the user replaced by a mask, so that a trace
    // never carries the signature or the uid (nor the user part of it that the
    // access list repeats).
    static std::string maskHeaderBlock(const char* data, size_t size);

    // True for the header names whose values maskHeaderBlock hides.
    static bool isMaskedHeaderName(const std::string& name);

    static constexpr const char* kMask = "****";
};

}  // namespace Common
}  // namespace Plugin
}  // namespace Qstr
