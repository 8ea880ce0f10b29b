// Validity rules of the settings checks: ConfigUtil, CurlProxy, StringUtil.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "ConfigUtil.h"
#include "CurlProxy.h"

#include <curl/curl.h>
#include "StringUtil.h"

namespace {

using namespace Qstr::Plugin::Common;

// A write buffer may have 1 MiB (1048576) to 1 GiB (1073741824) bytes. A read buffer may start at
// 512 KiB (524288), has the same upper end and may also be 0.
TEST(ConfigUtil, BufferSettingsWithinTheirRanges) {
    struct SizeCase {
        uint64_t size;
        bool write;
        bool read;
    };
    // Each limit is tested together with its neighbour: 1048575 is too small for writing but fine
    // for reading, and 1073741825 is too large for both.
    const SizeCase cases[] = {
        {0, false, true},  // 0: no read buffer set
        {1, false, false},
        {524287, false, false},
        {524288, false, true},
        {1048575, false, true},
        {1048576, true, true},
        {10485760, true, true},
        {1073741824, true, true},
        {1073741825, false, false},
        {UINT64_MAX, false, false},
    };
    for (const SizeCase& c : cases) {
        SCOPED_TRACE(c.size);
        EXPECT_EQ(ConfigUtil::isValidWriteBufferSize(c.size), c.write);
        EXPECT_EQ(ConfigUtil::isValidReadBufferSize(c.size), c.read);
    }
    // One to ten write buffers are allowed. Unlike the read buffer size, 0 has no special meaning
    // here.
    const std::pair<uint32_t, bool> counts[] = {{0, false}, {1, true}, {10, true}, {11, false}, {UINT32_MAX, false}};
    for (const auto& c : counts) EXPECT_EQ(ConfigUtil::isValidWriteBufferNum(c.first), c.second) << c.first;
}

// The words must match exactly. "yes" and "YES " are no yes/no words, and isYes treats them as not
// yes, so only isYesNo can tell a wrong word from a real NO.
TEST(StringUtil, YesNoWordsAreUpperCase) {
    const struct {
        const char* text;
        bool yesNo;
        int yes;
    } cases[] = {
        {"YES", true, 1}, {"NO", true, 0},  {"yes", false, 0}, {"No", false, 0},
        {"", false, 0},   {"Y", false, 0},  {"YES ", false, 0}, {"NONE", false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(StringUtil::isYesNo(c.text), c.yesNo);
        // Only zero or non-zero is compared, since the exact number isYes returns is not part of
        // the rule.
        EXPECT_EQ(StringUtil::isYes(c.text) != 0, c.yes != 0);
    }
}

TEST(StringUtil, CompareIgnoreCase) {
    EXPECT_EQ(StringUtil::compareIgnoreCase("<your_proxy_ip>", "<YOUR_PROXY_IP>"), 0);
    EXPECT_EQ(StringUtil::compareIgnoreCase("", ""), 0);
    // The sign gives the order as strcmp does, but after folding: "abc" sorts before "ABD", and a
    // text that is the beginning of a longer one sorts first.
    EXPECT_LT(StringUtil::compareIgnoreCase("abc", "ABD"), 0);
    EXPECT_GT(StringUtil::compareIgnoreCase("abd", "ABC"), 0);
    EXPECT_LT(StringUtil::compareIgnoreCase("ab", "ABC"), 0);
    EXPECT_GT(StringUtil::compareIgnoreCase("abc", "AB"), 0);
    // Only ASCII letters fold: "_" and "\x7f" are not letters.
    EXPECT_NE(StringUtil::compareIgnoreCase("_", "\x7f"), 0);
    // In Latin-1 these bytes are the small and the capital e-acute. They stay different because
    // folding stops at ASCII.
    EXPECT_NE(StringUtil::compareIgnoreCase("a\xe9", "A\xc9"), 0);
}

// "SOCKS" is a type of its own that keeps its text, although libcurl gets the same value for it as
// for SOCKS5. NONE is also given a libcurl value, HTTP, so that value alone does not show whether
// a proxy is wanted.
TEST(CurlProxy, TypeTextsAndValues) {
    const struct {
        const char* text;
        CurlProxyType type;
        curl_proxytype libcurl;
    } types[] = {
        {"NONE", NONE, CURLPROXY_HTTP},      {"HTTP", HTTP, CURLPROXY_HTTP},
        {"SOCKS", SOCKS, CURLPROXY_SOCKS5},  {"SOCKS4", SOCKS4, CURLPROXY_SOCKS4},
        {"SOCKS5", SOCKS5, CURLPROXY_SOCKS5}, {"SOCKS4A", SOCKS4A, CURLPROXY_SOCKS4A},
    };
    EXPECT_EQ(static_cast<int32_t>(NONE), 0);
    for (const auto& t : types) {
        SCOPED_TRACE(t.text);
        EXPECT_TRUE(CurlProxy::isValidType(t.text));
        EXPECT_EQ(CurlProxy::strToType(t.text), t.type);
        EXPECT_EQ(CurlProxy::typeToStr(t.type), t.text);
        EXPECT_EQ(CurlProxy::toLibcurlType(t.type), t.libcurl);
    }
    for (const char* bad : {"", "none", "http", "FTP", "SOCKS6", " HTTP"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(CurlProxy::isValidType(bad));
        // An unknown text falls back to NONE, just like the text "NONE". A caller who must tell
        // the two apart has to ask isValidType first.
        EXPECT_EQ(CurlProxy::strToType(bad), NONE);
    }
    EXPECT_EQ(CurlProxy::typeToStr(-1), "NONE");
    EXPECT_EQ(CurlProxy::typeToStr(6), "NONE");
    EXPECT_EQ(CurlProxy::tunnelToStr(0), "NO");
    EXPECT_EQ(CurlProxy::tunnelToStr(1), "YES");
    // The tunnel value is a flag: -1 reads as YES just as 1 does.
    EXPECT_EQ(CurlProxy::tunnelToStr(-1), "YES");
}

TEST(CurlProxy, AddressesAndPorts) {
    // Colons and brackets are let through for IPv6 addresses. A leading hyphen or dot, blanks,
    // line ends and slashes are refused, and 255 characters is the longest address taken.
    const std::pair<std::string, bool> addresses[] = {
        {"10.0.0.1", true},
        {"proxy.example.com", true},
        {"proxy-1", true},
        {"::1", true},
        {"[fe80::1]", true},
        {"", false},
        {"<your_proxy_ip>", false},  // the placeholder is the reader's business
        {"a b", false},
        {"a\nb", false},
        {"host;x", false},
        {"host/path", false},
        {"-host", false},
        {".host", false},
        {std::string(255, 'a'), true},
        {std::string(256, 'a'), false},
    };
    for (const auto& a : addresses) EXPECT_EQ(CurlProxy::isValidIp(a.first), a.second) << a.first;
    // Port 0 is refused, and so are numbers above 65535, the largest a 16-bit port can hold.
    const std::pair<uint32_t, bool> ports[] = {{0, false}, {1, true}, {8080, true}, {65535, true},
                                               {65536, false}, {70000, false}, {UINT32_MAX, false}};
    for (const auto& p : ports) EXPECT_EQ(CurlProxy::isValidPort(p.first), p.second) << p.first;
}

// With type NONE neither address nor port is looked at, so even port 70000 passes. Any other known
// type needs both to be valid.
TEST(CurlProxy, ProxyAsAWhole) {
    // The last two rows show that an unknown or empty type is refused as a whole. Going by
    // strToType alone would turn it into NONE and let the row pass.
    const struct {
        const char* type;
        const char* address;
        uint32_t port;
        bool valid;
    } cases[] = {
        {"NONE", "", 70000, true},
        {"NONE", "not an address", 0, true},
        {"HTTP", "10.0.0.1", 3128, true},
        {"SOCKS5", "proxy.local", 1080, true},
        {"HTTP", "", 3128, false},
        {"HTTP", "<your_proxy_ip>", 3128, false},
        {"HTTP", "10.0.0.1", 70000, false},
        {"SOCKS4A", "10.0.0.1", 0, false},
        {"FTP", "10.0.0.1", 21, false},
        {"", "", 70000, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.type) + " " + c.address + " " + std::to_string(c.port));
        EXPECT_EQ(CurlProxy::isValidProxy(c.type, c.address, c.port), c.valid);
    }
}

}  // namespace
