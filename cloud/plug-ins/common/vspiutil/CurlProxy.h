// Proxy settings: the proxy type texts, their checks and libcurl's proxy types.
#pragma once


#include <cstdint>
#include <string>

namespace Qstr {
namespace Plugin {
namespace Common {

// Stored as a signed 32-bit value; NONE (0) means no proxy.
enum CurlProxyType : int32_t {
    NONE = 0,
    HTTP = 1,
    SOCKS = 2,  // SOCKS version 5
    SOCKS4 = 3,
    SOCKS5 = 4,
    SOCKS4A = 5,
};

class CurlProxy {
public:
    static constexpr uint32_t kMinPort = 1;
    static constexpr uint32_t kMaxPort = 65535;

    // One of "NONE", "HTTP", "SOCKS", "SOCKS4", "SOCKS5", "SOCKS4A", in upper case.
    static bool isValidType(const std::string& type);
    // A host name or an IPv4 or IPv6 address: 1 to 255 characters of letters,
    // digits, ".", "-", ":", "[" and "]", not starting with "." or "-".
    static bool isValidIp(const std::string& address);
    // kMinPort to kMaxPort.
    static bool isValidPort(uint32_t port);
    // The type "NONE" passes whatever the address and port; another valid
    // type needs a valid address and port.
    static bool isValidProxy(const std::string& type, const std::string& address, uint32_t port);

    // The type of a text; NONE for a text that names no type.
    static CurlProxyType strToType(const std::string& type);
    // The text of a type; "NONE" for a value that is no type.
    static std::string typeToStr(int32_t type);
    // "YES" for a non-zero tunnel flag, else "NO".
    static std::string tunnelToStr(int32_t tunnel);
    // libcurl's proxy type for CURLOPT_PROXYTYPE. NONE (no proxy is set then)
    // and HTTP give CURLPROXY_HTTP; "SOCKS" means SOCKS version 5.
    // The value is a curl_proxytype, kept as long so that only the transport
    // includes libcurl's header.
    static long toLibcurlType(CurlProxyType type);
};

}  // namespace Common
}  // namespace Plugin
}  // namespace Qstr
