#include "qel_names.h"

#include <cstdio>

#include "qel_log.h"
#include "sts_status.h"

namespace {

// The character as a message shows it: printable ones quoted, others in hexadecimal.
std::string shown(char c) {
    if (isControlCharacter(c)) {
        char hex[8];
        std::snprintf(hex, sizeof hex, "0x%02X", static_cast<unsigned>(static_cast<unsigned char>(c)));
        return hex;
    }
    return std::string("'") + c + "'";
}

bool refused(char c, StoredTextKind kind) {
    if (c == ',' || isControlCharacter(c)) return true;
    if (kind == StoredTextKind::Value) return false;
    return c == '=' || (kind == StoredTextKind::ConfiguredName && c == ';');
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
    if (kind != StoredTextKind::Value && !text.empty() && (text.front() == ' ' || text.back() == ' ')) {
        return "begins or ends with a blank";
    }
    return std::string();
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
