/*
 * Checks proxy settings and translates proxy types between their texts, their stored numbers and
 * libcurl's constants. One table of type names serves the text check and both directions of the
 * text conversion, so a new type needs an entry there and a case in toLibcurlType. The functions
 * keep no state.
 */
#include "CurlProxy.h"

#include <curl/curl.h>

namespace Qstr {
namespace Plugin {
namespace Common {

namespace {

struct TypeName {
    CurlProxyType type;
    const char* text;
};

const TypeName kTypeNames[] = {
    {NONE, "NONE"}, {HTTP, "HTTP"}, {SOCKS, "SOCKS"}, {SOCKS4, "SOCKS4"}, {SOCKS5, "SOCKS5"}, {SOCKS4A, "SOCKS4A"},
};

bool isAddressChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
           c == ':' || c == '[' || c == ']';
}

}  // namespace

bool CurlProxy::isValidType(const std::string& type) {
    for (const TypeName& entry : kTypeNames) {
        if (type == entry.text) return true;
    }
    return false;
}

bool CurlProxy::isValidIp(const std::string& address) {
    // The address goes into libcurl's proxy option and into the settings
    // file, one token per line: white space or other punctuation in it would
    // make it something else there.
    if (address.empty() || address.size() > 255) return false;
    if (address[0] == '.' || address[0] == '-') return false;
    for (char c : address) {
        if (!isAddressChar(c)) return false;
    }
    return true;
}

bool CurlProxy::isValidPort(uint32_t port) { return port >= kMinPort && port <= kMaxPort; }

bool CurlProxy::isValidProxy(const std::string& type, const std::string& address, uint32_t port) {
    // This check must come first: strToType answers NONE for an unknown text too, so without it a
    // type such as "http" in lower case would pass as "no proxy" below.
    if (!isValidType(type)) return false;
    if (strToType(type) == NONE) return true;
    return isValidIp(address) && isValidPort(port);
}

CurlProxyType CurlProxy::strToType(const std::string& type) {
    for (const TypeName& entry : kTypeNames) {
        if (type == entry.text) return entry.type;
    }
    return NONE;
}

std::string CurlProxy::typeToStr(int32_t type) {
    for (const TypeName& entry : kTypeNames) {
        if (type == entry.type) return entry.text;
    }
    return "NONE";
}

std::string CurlProxy::tunnelToStr(int32_t tunnel) { return tunnel != 0 ? "YES" : "NO"; }

long CurlProxy::toLibcurlType(CurlProxyType type) {
    switch (type) {
        // With CURLPROXY_SOCKS5 and CURLPROXY_SOCKS4 libcurl resolves the target host name itself;
        // with CURLPROXY_SOCKS4A the proxy does.
        case SOCKS:
        case SOCKS5: return CURLPROXY_SOCKS5;
        case SOCKS4: return CURLPROXY_SOCKS4;
        case SOCKS4A: return CURLPROXY_SOCKS4A;
        case NONE:
        case HTTP:
        default: return CURLPROXY_HTTP;
    }
}

}  // namespace Common
}  // namespace Plugin
}  // namespace Qstr
