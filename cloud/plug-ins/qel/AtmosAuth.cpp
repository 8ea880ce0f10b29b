/*
 * Signs a request: the parts of an AtmosRestHeader become one canonical text, which is hashed with
 * HMAC-SHA1 under the decoded secret and stored as Base64 in the x-emc-signature header.
 * signRequest starts this, and computeSignature hands the text and the endpoint's secret to a
 * short-lived AtmosAuth. Paths and header values are normalised because both sides must hash
 * identical bytes. Whatever is signed has to be set before signRequest, since a later change
 * leaves the signature stale.
 */
#include "AtmosAuth.h"

#include <algorithm>

#include <openssl/bio.h>
#include <openssl/buffer.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "AtmosRestHeader.h"

Base64::~Base64() = default;

std::string Base64::decode(const std::string& text) {
    if (text.empty()) {
        return std::string();
    }
    // Decoding never yields more bytes than the text has characters.
    std::string bytes(text.size(), '\0');
    BIO* filter = BIO_new(BIO_f_base64());
    BIO* source = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
    if (filter == nullptr || source == nullptr) {
        BIO_free_all(filter);
        BIO_free_all(source);
        return std::string();
    }
    BIO* chain = BIO_push(filter, source);
    // The flag makes the filter take the text as one line, without the line feeds it otherwise
    // expects.
    BIO_set_flags(chain, BIO_FLAGS_BASE64_NO_NL);
    const int count = BIO_read(chain, &bytes[0], static_cast<int>(text.size()));
    BIO_free_all(chain);
    // A failed read answers 0 or less and leaves an empty result; otherwise the unused tail is cut
    // off, as for "AAEC", whose 4 characters give 3 bytes.
    bytes.resize(count > 0 ? static_cast<size_t>(count) : 0);
    return bytes;
}

std::string Base64::encode(const std::string& bytes) {
    BIO* filter = BIO_new(BIO_f_base64());
    BIO* sink = BIO_new(BIO_s_mem());
    if (filter == nullptr || sink == nullptr) {
        BIO_free_all(filter);
        BIO_free_all(sink);
        return std::string();
    }
    BIO* chain = BIO_push(filter, sink);
    if (!bytes.empty()) {
        BIO_write(chain, bytes.data(), static_cast<int>(bytes.size()));
    }
    (void)BIO_flush(chain);
    // Only the flush above writes out the last incomplete group with its padding. The buffer
    // belongs to the chain, so the text is copied before BIO_free_all.
    BUF_MEM* contents = nullptr;
    BIO_get_mem_ptr(chain, &contents);
    std::string text;
    if (contents != nullptr && contents->length > 0) {
        // The filter ends its output with a line feed that is no part of the text.
        text.assign(contents->data, contents->length - 1);
    }
    BIO_free_all(chain);
    return text;
}

AtmosAuth::AtmosAuth(const std::string& dataText, const std::string& secretText) : data(dataText), secret(secretText) {}

AtmosAuth::~AtmosAuth() = default;

std::string AtmosAuth::hmacSha1(const std::string& dataText, const std::string& secretText) {
    // Every decoded byte keys the digest, zero bytes included.
    std::string key = Base64::decode(secretText);
    unsigned char digest[64];
    unsigned int digestLength = 0;
    const unsigned char* result =
        HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(dataText.data()),
             dataText.size(), digest, &digestLength);
    // The wipe comes before the result is checked, so the decoded key is cleared on both ways out.
    if (!key.empty()) {
        OPENSSL_cleanse(&key[0], key.size());
    }
    if (result == nullptr) {
        return std::string();
    }
    return std::string(reinterpret_cast<const char*>(digest), digestLength);
}

// 20 digest bytes make 28 characters, below the 64 at which encode breaks a line, so the header
// value stays on one line.
std::string AtmosAuth::sign() const { return Base64::encode(hmacSha1(data, secret)); }

namespace {

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The path as the store reads it: percent escapes decoded, then lower-cased.
std::string canonicalPath(const std::string& path) {
    std::string decoded;
    decoded.reserve(path.size());
    for (size_t i = 0; i < path.size(); ++i) {
        // An escape that is cut short or has a non-hexadecimal digit stays as it is. "%4A" gives 4
        // * 16 + 10 = 74, 'J', which the loop below turns into 'j'. Decoded text is not decoded
        // again: "%2541" ends as "%41".
        if (path[i] == '%' && i + 2 < path.size()) {
            const int high = hexValue(path[i + 1]);
            const int low = hexValue(path[i + 2]);
            if (high >= 0 && low >= 0) {
                decoded += static_cast<char>(high * 16 + low);
                i += 2;
                continue;
            }
        }
        decoded += path[i];
    }
    for (char& c : decoded) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return decoded;
}

// A header value as the store signs it: line breaks removed, every run of
// blanks folded to one, no blanks at either end.
std::string canonicalValue(const std::string& value) {
    std::string folded;
    folded.reserve(value.size());
    // A blank is only remembered, and written once another character follows, which drops blanks
    // at the end. Line breaks do not count as blanks: "a\r\nb" becomes "ab", while " a \t b "
    // becomes "a b".
    bool pendingBlank = false;
    for (char c : value) {
        if (c == '\r' || c == '\n') {
            continue;
        }
        if (c == ' ' || c == '\t') {
            pendingBlank = true;
            continue;
        }
        if (pendingBlank && !folded.empty()) {
            folded += ' ';
        }
        pendingBlank = false;
        folded += c;
    }
    return folded;
}

}  // namespace

// The query keeps its case and escapes: "/Rest/A%20B?Meta" becomes "/rest/a b?Meta". The split
// comes before the decoding, so a "%3F" in the path does not start a query.
std::string AtmosRestHeader::getCanonicalResource() const {
    const std::string resource = buildResourcePath();
    const size_t mark = resource.find('?');
    if (mark == std::string::npos) {
        return canonicalPath(resource);
    }
    return canonicalPath(resource.substr(0, mark)) + resource.substr(mark);
}

void AtmosRestHeader::signRequest() {
    // The date is itself a signed x-emc- header, so it must be in place before the signature is
    // computed.
    setHeader("x-emc-date", formatHttpDate());
    removeHeader("x-emc-signature");
    setHeader("x-emc-signature", computeSignature());
}

std::string AtmosRestHeader::computeSignature() const {
    return AtmosAuth(buildStringToSign(), endpoint.getSecret()).sign();
}

// An empty part still takes up its line, so the later parts keep their places.
std::string AtmosRestHeader::buildStringToSign() const {
    std::string text = getMethodName();
    text += "\n" + getContentType();
    text += "\n" + getRange();
    text += "\n" + getDate();
    text += "\n" + getCanonicalResource();
    for (const std::string& line : getSignedHeaderLines()) {
        text += "\n" + line;
    }
    return text;
}

std::vector<std::string> AtmosRestHeader::getSignedHeaderLines() const {
    std::vector<std::string> lines;
    for (const auto& entry : headers) {
        if (hasXEmcPrefix(entry.first) && entry.first != "x-emc-signature") {
            lines.push_back(joinHeaderLine(entry.first, canonicalValue(entry.second)));
        }
    }
    std::sort(lines.begin(), lines.end(), lessHeaderLine);
    return lines;
}

bool AtmosRestHeader::hasXEmcPrefix(const std::string& name) {
    return name.size() >= 6 && name.compare(0, 6, "x-emc-") == 0;
}

// Bytes compare as signed, so those from 0x80 up sort before ASCII: 0xC3 counts as -61, below 'a'
// at 97. The order of std::string would put them last and change the signed text.
bool AtmosRestHeader::lessHeaderLine(const std::string& a, const std::string& b) {
    const size_t common = std::min(a.size(), b.size());
    for (size_t i = 0; i < common; ++i) {
        const signed char left = static_cast<signed char>(a[i]);
        const signed char right = static_cast<signed char>(b[i]);
        if (left != right) {
            return left < right;
        }
    }
    return a.size() < b.size();
}
