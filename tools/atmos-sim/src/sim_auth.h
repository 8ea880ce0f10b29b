// Request authentication as an Atmos store does it: the canonical text of a
// request, its HMAC-SHA1 signature and the request-time window.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace atmossim {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// Base64 with the standard alphabet and padding. decode answers false on
// text that is not Base64.
std::string base64Encode(const std::string& bytes);
bool base64Decode(const std::string& text, std::string* bytes);

// Percent-decoding of a request path ("%20" to a blank); a malformed escape stays as sent.
std::string percentDecode(const std::string& text);

// The text a request is signed over, from what was received: the method, the
// Content-Type, Range and Date values, the request target (path and query as
// sent) and every header (names in any case).
std::string canonicalString(const std::string& method, const std::string& contentType,
                            const std::string& range, const std::string& date,
                            const std::string& target, const HeaderList& headers);

// Base64 of HMAC-SHA1 over text, keyed with the Base64-decoded secret.
std::string signText(const std::string& text, const std::string& secretBase64);

// HTTP date "Thu, 05 Jun 2008 16:38:19 GMT" to seconds since 1970; false when unreadable.
bool parseHttpDate(const std::string& text, std::int64_t* seconds);
std::string formatHttpDate(std::int64_t seconds);
// "2008-06-05T16:38:19Z", the form of the store's time metadata.
std::string formatIsoDate(std::int64_t seconds);
std::int64_t nowSeconds();

}  // namespace atmossim
