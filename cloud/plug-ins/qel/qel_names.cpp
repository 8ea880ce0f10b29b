#include "qel_names.h"

#include <cstdint>
#include <cstdio>

#include "qel_log.h"
#include "sts_status.h"

namespace {

std::string hexByte(char c) {
    char hex[8];
    std::snprintf(hex, sizeof hex, "0x%02X", static_cast<unsigned>(static_cast<unsigned char>(c)));
    return hex;
}

// The character as a message shows it: printable ones quoted, others in hexadecimal.
std::string shown(char c) { return isControlCharacter(c) ? hexByte(c) : std::string("'") + c + "'"; }

bool refused(char c, StoredTextKind kind) {
    if (c == ',' || isControlCharacter(c)) return true;
    if (kind == StoredTextKind::Value) return false;
    return c == '=' || (kind == StoredTextKind::ConfiguredName && c == ';');
}

// The first byte of text at which it stops being UTF-8 (RFC 3629: no
// overlong form, no surrogate, nothing past U+10FFFF), or of U+FFFE or
// U+FFFF, which no XML document may hold: the store's listings carry every
// name and value, and one that is no XML text makes every page unreadable.
// text.size() when there is none; *character tells which kind it was.
size_t firstUnlistable(const std::string& text, bool* character) {
    const size_t n = text.size();
    size_t i = 0;
    while (i < n) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            ++i;
            continue;
        }
        size_t length = 0;
        uint32_t point = 0;
        if (c >= 0xC2 && c <= 0xDF) {
            length = 2;
            point = c & 0x1Fu;
        } else if (c >= 0xE0 && c <= 0xEF) {
            length = 3;
            point = c & 0x0Fu;
        } else if (c >= 0xF0 && c <= 0xF4) {
            length = 4;
            point = c & 0x07u;
        } else {
            *character = false;
            return i;
        }
        if (n - i < length) {
            *character = false;
            return i;
        }
        for (size_t k = 1; k < length; ++k) {
            const unsigned char b = static_cast<unsigned char>(text[i + k]);
            if ((b & 0xC0u) != 0x80u) {
                *character = false;
                return i;
            }
            point = (point << 6) | (b & 0x3Fu);
        }
        const bool overlong = (length == 3 && point < 0x800) || (length == 4 && point < 0x10000);
        if (overlong || point > 0x10FFFF || (point >= 0xD800 && point <= 0xDFFF)) {
            *character = false;
            return i;
        }
        if (point == 0xFFFE || point == 0xFFFF) {
            *character = true;
            return i;
        }
        i += length;
    }
    return n;
}

}  // namespace

bool isControlCharacter(char c) {
    const unsigned char u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7F;
}

std::string storedTextFault(const std::string& text, StoredTextKind kind) {
    for (char c : text) {
        if (refused(c, kind)) return "holds a character that cannot be stored: " + shown(c);
    }
    bool character = false;
    const size_t at = firstUnlistable(text, &character);
    if (at < text.size()) {
        if (!character) return "holds a byte that is not UTF-8: " + hexByte(text[at]);
        return std::string("holds a character that cannot be stored: ") + (text[at + 2] == '\xBE' ? "U+FFFE" : "U+FFFF");
    }
    if (kind != StoredTextKind::Value && !text.empty() && (text.front() == ' ' || text.back() == ' ')) {
        return "begins or ends with a blank";
    }
    return std::string();
}

bool isListableName(const std::string& name) {
    return !name.empty() && storedTextFault(name, StoredTextKind::Name).empty();
}

int checkStoredTexts(stsp_server_handle_s* server, const char* function, const std::vector<StoredText>& texts) {
    for (const StoredText& t : texts) {
        const std::string fault = storedTextFault(t.text, t.kind);
        if (fault.empty()) continue;
        logMessage(server, function, QEL_LOG_ERROR, "%s %s. leave.", t.field, fault.c_str());
        return STS_EINVAL;
    }
    return STS_EOK;
}
