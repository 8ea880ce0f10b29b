#include "Dom.h"

#include <xercesc/util/PlatformUtils.hpp>
#include <xercesc/util/XMLException.hpp>

namespace Qstr {
namespace Plugin {
namespace Common {

Dom& Dom::instance() {
    static Dom dom;
    return dom;
}

Dom::Dom() : result(-1) {}

Dom::~Dom() {
    if (result == 0) {
        try {
            xercesc::XMLPlatformUtils::Terminate();
        } catch (...) {
        }
    }
}

int Dom::initialize() {
    // Parsers of several server handles may start at once on different
    // threads; the platform must be started exactly once.
    std::call_once(started, [this] {
        try {
            xercesc::XMLPlatformUtils::Initialize();
            result = 0;
        } catch (...) {
            result = -1;
        }
    });
    return result;
}

namespace {

void appendUtf8(std::string& out, uint32_t code) {
    if (code < 0x80) {
        out += static_cast<char>(code);
    } else if (code < 0x800) {
        out += static_cast<char>(0xC0 | (code >> 6));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
        out += static_cast<char>(0xE0 | (code >> 12));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (code >> 18));
        out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    }
}

}  // namespace

std::string Dom::xmlChToString(const XMLCh* text) {
    size_t length = 0;
    if (text != nullptr) {
        while (text[length] != 0) ++length;
    }
    return xmlChToString(text, length);
}

std::string Dom::xmlChToString(const XMLCh* text, size_t length) {
    std::string out;
    if (text == nullptr) {
        return out;
    }
    // Converted here rather than through a Xerces transcoder, so that no
    // exception can come out of it and it works before the platform starts.
    constexpr uint32_t kReplacement = 0xFFFD;
    for (size_t i = 0; i < length; ++i) {
        const uint32_t unit = static_cast<uint32_t>(text[i]);
        if (unit >= 0xD800 && unit <= 0xDBFF) {
            const uint32_t next = i + 1 < length ? static_cast<uint32_t>(text[i + 1]) : 0;
            if (next >= 0xDC00 && next <= 0xDFFF) {
                appendUtf8(out, 0x10000 + ((unit - 0xD800) << 10) + (next - 0xDC00));
                ++i;
            } else {
                appendUtf8(out, kReplacement);
            }
        } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
            appendUtf8(out, kReplacement);
        } else {
            appendUtf8(out, unit);
        }
    }
    return out;
}

}  // namespace Common
}  // namespace Plugin
}  // namespace Qstr
