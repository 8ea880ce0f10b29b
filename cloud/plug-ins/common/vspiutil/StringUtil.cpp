#include "StringUtil.h"

namespace Qstr {
namespace Plugin {
namespace Common {

namespace {

// ASCII only: the C library's tolower depends on the process locale.
unsigned char lowerAscii(unsigned char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c - 'A' + 'a') : c;
}

}  // namespace

int StringUtil::isYes(const std::string& text) { return text == "YES" ? 1 : 0; }

bool StringUtil::isYesNo(const std::string& text) { return text == "YES" || text == "NO"; }

int StringUtil::compareIgnoreCase(const std::string& a, const std::string& b) {
    size_t n = a.size() < b.size() ? a.size() : b.size();
    for (size_t i = 0; i < n; ++i) {
        int ca = lowerAscii(static_cast<unsigned char>(a[i]));
        int cb = lowerAscii(static_cast<unsigned char>(b[i]));
        if (ca != cb) return ca - cb;
    }
    if (a.size() == b.size()) return 0;
    return a.size() < b.size() ? -1 : 1;
}

}  // namespace Common
}  // namespace Plugin
}  // namespace Qstr
