/*
 * Passes libcurl's info and header trace to the log callback of the host session, masking the
 * values of some headers on the way. The logger first asks the session whether debug messages are
 * wanted, picks a prefix by the kind of trace, lets maskHeaderBlock rebuild the text line by line
 * and hands the host one formatted message. No state is kept between calls; the session arrives as
 * libcurl's user pointer.
 */
#include "CurlDebug.h"

#include <cctype>
#include <cstdio>

#include "sts_session.h"

namespace Qstr {
namespace Plugin {
namespace Common {

namespace {

std::string lowerTrimmed(const std::string& text) {
    size_t begin = 0;
    size_t end = text.size();
    while (begin < end && (text[begin] == ' ' || text[begin] == '\t')) ++begin;
    while (end > begin && (text[end - 1] == ' ' || text[end - 1] == '\t')) --end;
    std::string out = text.substr(begin, end - begin);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// Masks the value of one line (without its line end) when its name is one to hide.
std::string maskLine(const std::string& line) {
    // The first colon splits the line, so a value may hold colons itself. "x-emc-uid: abc" becomes
    // "x-emc-uid: ****"; a line without a colon, such as "HTTP/1.1 200 OK", passes unchanged.
    size_t colon = line.find(':');
    if (colon == std::string::npos) return line;
    if (!CurlDebug::isMaskedHeaderName(line.substr(0, colon))) return line;
    size_t valueStart = colon + 1;
    while (valueStart < line.size() && (line[valueStart] == ' ' || line[valueStart] == '\t')) ++valueStart;
    return line.substr(0, valueStart) + CurlDebug::kMask;
}

}  // namespace

bool CurlDebug::isMaskedHeaderName(const std::string& name) {
    std::string n = lowerTrimmed(name);
    return n == "x-emc-signature" || n == "x-emc-uid" || n == "x-emc-useracl";
}

std::string CurlDebug::maskHeaderBlock(const char* data, size_t size) {
    std::string out;
    if (data == nullptr) return out;
    out.reserve(size);
    size_t pos = 0;
    while (pos < size) {
        size_t end = pos;
        while (end < size && data[end] != '\r' && data[end] != '\n') ++end;
        out += maskLine(std::string(data + pos, end - pos));
        // The whole run of line ends is copied as it came, so the blank line that closes a header
        // block survives.
        size_t next = end;
        while (next < size && (data[next] == '\r' || data[next] == '\n')) ++next;
        out.append(data + end, next - end);
        pos = next;
    }
    return out;
}

int CurlDebug::logger(CURL* handle, curl_infotype type, char* data, size_t size, void* userp) {
    auto* session = static_cast<sts_session_def_v7_t*>(userp);
    if (session == nullptr || session->sd_log_func == nullptr) return 0;
    if ((session->sd_log_mask & STS_LOGMASK_DEBUG) == 0) return 0;
    const char* prefix = nullptr;
    switch (type) {
        case CURLINFO_TEXT: prefix = "== Info: "; break;
        case CURLINFO_HEADER_IN: prefix = "<= Recv header: "; break;
        case CURLINFO_HEADER_OUT: prefix = "=> Send header: "; break;
        default: return 0;  // bodies and TLS records are not traced
    }
    // Masked before formatting, so the cut that snprintf makes after 4095 bytes falls on text that
    // is already masked.
    std::string text = maskHeaderBlock(data, size);
    char line[4096];
    std::snprintf(line, sizeof line, "libcurl: [CurlDebug::logger]%s%s", prefix, text.c_str());
    session->sd_log_func(session->sd_log_context, line, 3);
    return 0;
}

}  // namespace Common
}  // namespace Plugin
}  // namespace Qstr
