/*
 * Keeps the header lines of one REST exchange in an ordered map, fills it with defaults for a
 * request or from raw text for a response, and builds the URL. A request record copies its
 * endpoint first, because the default headers take the uid and the access list from it. A response
 * record starts with preset empty names and then overwrites them as lines are parsed. Both kinds
 * share the map, the resource path and the object: the path is joined with the object's id on the
 * way out and used to cut the id out of "location" on the way back.
 */
#include "AtmosRestHeader.h"

#include <algorithm>
#include <cctype>

#include <cstdio>
#include <ctime>

#include "platform.h"

AtmosEndpoint::AtmosEndpoint() = default;

AtmosEndpoint::AtmosEndpoint(const std::string& urlText, const std::string& uidText, const std::string& secretText)
    : url(urlText), uid(uidText), secret(secretText) {
    // The address is joined to paths that start with "/".
    if (!url.empty() && url.back() == '/') {
        url.pop_back();
    }
}

AtmosEndpoint::AtmosEndpoint(const AtmosEndpoint& other) = default;

AtmosEndpoint& AtmosEndpoint::operator=(const AtmosEndpoint& other) = default;

AtmosEndpoint::~AtmosEndpoint() = default;

const std::string& AtmosEndpoint::getUrl() const { return url; }

const std::string& AtmosEndpoint::getUid() const { return uid; }

const std::string& AtmosEndpoint::getSecret() const { return secret; }

// "tenant/user" gives "user" and "a/b/c" gives "b/c". A uid ending in its only slash gives an
// empty string, since substr accepts a start equal to the length.
std::string getUidUser(const AtmosEndpoint& endpoint) {
    const std::string& uid = endpoint.getUid();
    const size_t slash = uid.find('/');
    if (slash == std::string::npos) {
        return uid;
    }
    return uid.substr(slash + 1);
}

Grant::Grant(const std::string& grantName, int32_t grantPermission) : name(grantName), permission(grantPermission) {}

Grant::~Grant() = default;

std::string permissionName(int32_t permission) {
    switch (permission) {
        case 1:
            return "WRITE";
        case 2:
            return "READ";
        case 3:
            return "NONE";
        // Covers 0, the value getUserAcl passes, so an unknown number also grants full control
        // rather than none.
        default:
            return "FULL_CONTROL";
    }
}

std::string grantToString(const Grant& grant) { return grant.name + "=" + permissionName(grant.permission); }

// The base class is constructed before the derived members, so the AtmosRestHeader constructors
// can already copy objectsPath in their initializer lists.
AtmosRestHeaderInterface::AtmosRestHeaderInterface()
    : objectsPath("/rest/objects"), namespacePath("/rest/namespace"), servicePath("/rest/service") {}

AtmosRestHeaderInterface::~AtmosRestHeaderInterface() = default;

AtmosRestHeader::AtmosRestHeader(int32_t methodNumber, const AtmosEndpoint& requestEndpoint)
    : method(methodNumber), endpoint(requestEndpoint), resourcePath(objectsPath) {
    setDefaultHeaders();
}

AtmosRestHeader::AtmosRestHeader(int32_t methodNumber, const AtmosEndpoint& requestEndpoint, const ObjectId& target)
    : method(methodNumber), endpoint(requestEndpoint), object(target), resourcePath(objectsPath) {
    setDefaultHeaders();
}

// No default headers are set here and the endpoint stays empty, so such a record has neither uid
// nor access list. The method is only a filler.
AtmosRestHeader::AtmosRestHeader(const std::string& responseHeaderText) : method(HTTP_POST), resourcePath(objectsPath) {
    // The names a response is read for start out present and empty.
    static const char* const presets[] = {
        "x-emc-date",       "x-emc-delta",         "x-emc-groupacl",  "x-emc-include-meta",
        "x-emc-limit",      "x-emc-listable-meta", "x-emc-listable-tags", "x-emc-meta",
        "x-emc-policy",     "x-emc-signature",     "x-emc-system-tags", "x-emc-tags",
        "x-emc-token",      "x-emc-uid",           "x-emc-unencodale-meta", "x-emc-user-tags",
        "x-emc-useracl",    "date",                "content-type",    "content-length",
        "expect",           "range",               "location",
    };
    // Must run before the parse: afterwards it would blank every received value stored under one
    // of these exact names.
    for (const char* name : presets) {
        setHeader(name, "");
    }
    parseHeaderText(responseHeaderText);
}

AtmosRestHeader::~AtmosRestHeader() = default;

// Replaces just the entries named here, so a later call resets them and leaves other headers
// alone. The endpoint must already be set.
void AtmosRestHeader::setDefaultHeaders() {
    setHeader("content-type", "application/octet-stream");
    setHeaderNumber("content-length", 0);
    // Present but empty: the transport then sends no such header and never
    // chunks a PUT body.
    setHeader("transfer-encoding", "");
    setHeader("x-emc-date", formatHttpDate());
    setHeader("x-emc-uid", endpoint.getUid());
    // The access list names only the user part of the uid, while "x-emc-uid" carries the whole
    // text.
    setHeader("x-emc-useracl", getUserAcl());
    setHeader("x-emc-groupacl", "other=NONE");
}

// Names are stored exactly as given, so "Date" and "date" are two entries. Setting the same
// spelling again replaces the value, hence the last of repeated response lines wins.
void AtmosRestHeader::setHeader(const std::string& name, const std::string& value) { headers[name] = value; }

void AtmosRestHeader::setHeaderNumber(const std::string& name, uint64_t number) {
    setHeader(name, std::to_string(number));
}

// Matches the exact spelling. A missing header and one present with an empty value both read as
// empty.
std::string AtmosRestHeader::getHeader(const std::string& name) const {
    auto found = headers.find(name);
    return found == headers.end() ? std::string() : found->second;
}

// Where spellings differ only in case, the first in map order is returned. Capitals sort before
// small letters, so a received "Location" is found ahead of the preset empty "location".
std::string AtmosRestHeader::findHeader(const std::string& name) const {
    for (const auto& entry : headers) {
        // The lengths must agree first, because std::equal reads as many characters from the entry
        // as name has.
        if (entry.first.size() == name.size() &&
            std::equal(name.begin(), name.end(), entry.first.begin(), [](char a, char b) {
                // tolower is undefined for negative values other than EOF, which a plain char
                // above 127 can be, hence the casts.
                return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
            })) {
            return entry.second;
        }
    }
    return std::string();
}

void AtmosRestHeader::removeHeader(const std::string& name) { headers.erase(name); }

std::string AtmosRestHeader::getHeaderLine(const std::string& name) const {
    return joinHeaderLine(name, getHeader(name));
}

std::string AtmosRestHeader::joinHeaderLine(const std::string& name, const std::string& value) {
    return name + ":" + value;
}

std::vector<std::string> AtmosRestHeader::getHeaderLines() const {
    std::vector<std::string> lines;
    lines.reserve(headers.size());
    for (const auto& entry : headers) {
        // An entry with an empty value still yields a line, such as "transfer-encoding:".
        lines.push_back(joinHeaderLine(entry.first, entry.second));
    }
    return lines;
}

int32_t AtmosRestHeader::getMethod() const { return method; }

std::string AtmosRestHeader::httpMethodName(int32_t methodNumber) {
    switch (methodNumber) {
        case HTTP_GET:
            return "GET";
        case HTTP_PUT:
            return "PUT";
        case HTTP_DELETE:
            return "DELETE";
        case HTTP_HEAD:
            return "HEAD";
        case HTTP_OPTIONS:
            return "OPTIONS";
        default:
            return "POST";
    }
}

std::string AtmosRestHeader::getMethodName() const { return httpMethodName(method); }

std::string AtmosRestHeader::getContentType() const { return getHeader("content-type"); }

std::string AtmosRestHeader::getRange() const { return getHeader("range"); }

std::string AtmosRestHeader::getDate() const { return getHeader("date"); }

std::string AtmosRestHeader::getUserAcl() const { return grantToString(Grant(getUidUser(endpoint), 0)); }

void AtmosRestHeader::setQuery(const std::string& text) { query = text; }

void AtmosRestHeader::setResourceBase(const std::string& path) {
    if (path == objectsPath || path == namespacePath || path == servicePath) {
        resourcePath = path;
    }
}

// Id "abc" and query "x=1" on the objects path give "/rest/objects/abc?x=1". Nothing is escaped
// here, so id and query must already be fit for a URL, and the query must come without its "?".
std::string AtmosRestHeader::buildResourcePath() const {
    std::string path = resourcePath;
    if (!object.isIdEmpty()) {
        path += "/" + object.getId();
    }
    if (!query.empty()) {
        path += "?" + query;
    }
    return path;
}

std::string AtmosRestHeader::buildUrl() const { return "https://" + endpoint.getUrl() + buildResourcePath(); }

// Cuts by length without comparing the prefix, so "location" must start with the current resource
// path. "/rest/objects" has 13 characters, so 14 are skipped and "/rest/objects/abc" gives "abc".
// A value of 14 characters or fewer gives an empty id. The result also replaces the record's own
// object, which changes later paths.
ObjectId AtmosRestHeader::readLocationId() {
    const std::string location = getHeader("location");
    const size_t skip = resourcePath.size() + 1;
    object = ObjectId(location.size() > skip ? location.substr(skip) : std::string());
    return object;
}

std::string AtmosRestHeader::formatHttpDate() {
    struct tm utc;
    if (!platform::utcTime(platform::now(), &utc)) {
        return std::string();
    }
    // Day and month names must be the English ones whatever the locale, so
    // they are not taken from strftime.
    static const char* const days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    // Both fields index the name tables below, so they are checked before use. The month counts
    // from 0, which makes 11 "Dec".
    if (utc.tm_wday < 0 || utc.tm_wday > 6 || utc.tm_mon < 0 || utc.tm_mon > 11) {
        return std::string();
    }
    char buffer[256];
    std::snprintf(buffer, sizeof(buffer), "%s, %02d %s %04d %02d:%02d:%02d GMT", days[utc.tm_wday], utc.tm_mday,
                  months[utc.tm_mon], utc.tm_year + 1900, utc.tm_hour, utc.tm_min, utc.tm_sec);
    return buffer;
}

std::string AtmosRestHeader::trimBlanks(const std::string& text) {
    const size_t first = text.find_first_not_of(" \t");
    // Text that is empty or all blanks ends here; past this point last is sure to be found and not
    // before first.
    if (first == std::string::npos) {
        return std::string();
    }
    const size_t last = text.find_last_not_of(" \t");
    return text.substr(first, last - first + 1);
}

void AtmosRestHeader::parseHeaderText(const std::string& text) {
    // Only complete lines count: text after the last CR LF is not read.
    size_t start = 0;
    // For "A:1", CR LF, "B:2", CR LF, CR LF the pieces are "A:1", "B:2" and an empty line, with
    // start moving to 5, 10 and 12.
    for (size_t end = text.find("\r\n"); end != std::string::npos; end = text.find("\r\n", start)) {
        splitHeaderLine(text.substr(start, end - start));
        start = end + 2;
    }
}

void AtmosRestHeader::splitHeaderLine(const std::string& line) {
    const size_t colon = line.find(':');
    if (colon == std::string::npos) {
        return;  // status lines and the empty line after each block
    }
    // Only the first colon separates, so a value such as "host:80" keeps its own.
    setHeader(trimBlanks(line.substr(0, colon)), trimBlanks(line.substr(colon + 1)));
}
