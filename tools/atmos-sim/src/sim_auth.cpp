/*
 * Builds the text a request is signed over and signs it, and converts between epoch seconds and
 * the date forms the store uses. canonicalString puts the request into one fixed form with the
 * help of percentDecode, lower and canonicalValue; signText then takes that text, decodes the
 * Base64 secret into the key and answers the HMAC-SHA1 in Base64. The date functions rest on a
 * pair of calendar conversions that are each other's inverse. Nothing here keeps state between
 * calls.
 */
#include "sim_auth.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>

namespace atmossim {

namespace {

// The index of a character is its six-bit value; base64Value is the inverse and must keep the same
// order.
const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

bool isBlank(char c) { return c == ' ' || c == '\t'; }

// Changes ASCII letters only and ignores the locale, so the signed text is the same on every host.
char lowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lower(std::string s) {
  for (char& c : s) c = lowerAscii(c);
  return s;
}

// Line breaks go, blanks at both ends go, every inner run of blanks becomes one.
std::string canonicalValue(const std::string& value) {
  std::string out;
  out.reserve(value.size());
  // A blank is only remembered here and written when another character follows, which drops those
  // at the end; the test for an empty result drops those at the start. " a \t b " becomes "a b".
  bool pendingBlank = false;
  for (char c : value) {
    if (c == '\r' || c == '\n') continue;
    if (isBlank(c)) {
      pendingBlank = true;
      continue;
    }
    if (pendingBlank && !out.empty()) out += ' ';
    pendingBlank = false;
    out += c;
  }
  return out;
}

// Days since 1970-01-01 of a civil date (proleptic Gregorian).
std::int64_t daysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  // The year is counted from March, so that a leap day falls at its end: January and February
  // belong to the year before.
  y -= m <= 2;
  // An era is 400 years, or 146097 days. Division truncates towards zero, so negative years are
  // shifted first to round down.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // Day of the year with 1 March as 0. For 1970-01-01 the year is 1969, the era 4, yoe 369 and doy
  // 306, so doe is 135080 and 4 * 146097 + 135080 - 719468 gives 0.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// The inverse of daysFromCivil. Day 0 becomes 719468, which is era 4 and doe 135080, then yoe 369,
// doy 306 and mp 10: 1 January, with the year raised by one to 1970.
void civilFromDays(std::int64_t z, std::int64_t* y, unsigned* m, unsigned* d) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  *d = doy - (153 * mp + 2) / 5 + 1;
  *m = mp < 10 ? mp + 3 : mp - 9;
  *y = static_cast<std::int64_t>(yoe) + era * 400 + (*m <= 2);
}

const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                               "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
// Starts at Thursday because day 0, 1970-01-01, was one; toCivil uses the day number modulo 7 as
// the index.
const char* const kDays[] = {"Thu", "Fri", "Sat", "Sun", "Mon", "Tue", "Wed"};

struct Civil {
  std::int64_t year;
  unsigned month, day, hour, minute, second, weekday;
};

Civil toCivil(std::int64_t seconds) {
  std::int64_t days = seconds / 86400;
  std::int64_t rest = seconds % 86400;
  // Times before 1970 leave a negative remainder, which is moved into the day before: -1 is day -1
  // with 86399 seconds, 1969-12-31 23:59:59.
  if (rest < 0) {
    rest += 86400;
    --days;
  }
  Civil c{};
  civilFromDays(days, &c.year, &c.month, &c.day);
  c.hour = static_cast<unsigned>(rest / 3600);
  c.minute = static_cast<unsigned>(rest / 60 % 60);
  c.second = static_cast<unsigned>(rest % 60);
  // The second modulo keeps the index within 0 to 6 for negative days: day -1 gives 6, a
  // Wednesday.
  c.weekday = static_cast<unsigned>(((days % 7) + 7) % 7);
  return c;
}

}  // namespace

std::string base64Encode(const std::string& bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) |
                       (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                       static_cast<unsigned char>(bytes[i + 2]);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  // One or two bytes may be left. They fill the high end of the 24 bits and "=" makes up the four
  // characters: "M" gives "TQ==" and "Ma" gives "TWE=".
  const std::size_t left = bytes.size() - i;
  if (left > 0) {
    unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
    if (left == 2) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += left == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

bool base64Decode(const std::string& text, std::string* bytes) {
  bytes->clear();
  unsigned acc = 0;
  int bits = 0;
  std::size_t padding = 0;
  for (char c : text) {
    if (c == '\r' || c == '\n') continue;
    if (c == '=') {
      ++padding;
      continue;
    }
    const int v = base64Value(c);
    // Once a "=" was seen, no further data character is accepted. On false, *bytes holds what was
    // decoded up to that point.
    if (v < 0 || padding > 0) return false;
    // The high bits of acc may overflow without harm: at most 12 low bits are still pending when a
    // byte is taken out.
    acc = (acc << 6) | static_cast<unsigned>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      bytes->push_back(static_cast<char>((acc >> bits) & 0xff));
    }
  }
  return padding <= 2;
}

std::string percentDecode(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Both hex digits must lie inside the text, so an escape cut off at the end is copied as it
    // stands. Decoded output is not scanned again: "%2541" gives "%41".
    if (text[i] == '%' && i + 2 < text.size()) {
      auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        c = lowerAscii(c);
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        return -1;
      };
      const int hi = hex(text[i + 1]);
      const int lo = hex(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

std::string canonicalString(const std::string& method, const std::string& contentType,
                            const std::string& range, const std::string& date,
                            const std::string& target, const HeaderList& headers) {
  std::string resource;
  const std::size_t q = target.find('?');
  // Decoding comes before lowering, so that an escaped capital is lowered as well: "/A%42" signs
  // as "/ab". The query is added as sent, with its case and escapes kept.
  resource = lower(percentDecode(target.substr(0, q)));
  if (q != std::string::npos) resource += target.substr(q);

  // Repeated headers sign as one line, their values joined by ",".
  std::vector<std::pair<std::string, std::string>> lines;
  for (const auto& h : headers) {
    const std::string name = lower(h.first);
    // The signature header is left out because it cannot be part of the text it is computed from.
    if (name.compare(0, 6, "x-emc-") != 0 || name == "x-emc-signature") continue;
    const std::string value = canonicalValue(h.second);
    auto it = std::find_if(lines.begin(), lines.end(),
                           [&](const std::pair<std::string, std::string>& l) { return l.first == name; });
    if (it == lines.end()) {
      lines.emplace_back(name, value);
    } else {
      it->second += "," + value;
    }
  }
  // Sorting makes the text independent of the order in which the headers arrived. Names are unique
  // by now, since repeated ones were joined above in arrival order.
  std::stable_sort(lines.begin(), lines.end(),
                   [](const std::pair<std::string, std::string>& a,
                      const std::pair<std::string, std::string>& b) { return a.first < b.first; });

  std::string text;
  // An empty content type, range or date still takes up its line. The line break goes before each
  // header, so the text does not end in one.
  text += method;
  text += '\n';
  text += contentType;
  text += '\n';
  text += range;
  text += '\n';
  text += date;
  text += '\n';
  text += resource;
  for (const auto& l : lines) {
    text += '\n';
    text += l.first;
    text += ':';
    text += l.second;
  }
  return text;
}

std::string signText(const std::string& text, const std::string& secretBase64) {
  std::string key;
  base64Decode(secretBase64, &key);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest, &length);
  // The digest is binary and may hold zero bytes, so its length is passed on: 20 bytes for SHA-1,
  // which makes 28 characters of Base64.
  return base64Encode(std::string(reinterpret_cast<const char*>(digest), length));
}

bool parseHttpDate(const std::string& text, std::int64_t* seconds) {
  // "Thu, 05 Jun 2008 16:38:19 GMT"; the weekday is not checked.
  char weekday[8] = {0}, month[8] = {0}, zone[8] = {0};
  int day = 0, year = 0, hour = 0, minute = 0, second = 0;
  // All eight fields must be read, and the widths of 3 keep each word within its buffer. A weekday
  // written in full fails at the comma.
  if (std::sscanf(text.c_str(), "%3s, %d %3s %d %d:%d:%d %3s", weekday, &day, month, &year, &hour,
                  &minute, &second, zone) != 8)
    return false;
  if (std::strcmp(zone, "GMT") != 0 && std::strcmp(zone, "UTC") != 0) return false;
  int m = -1;
  for (int i = 0; i < 12; ++i)
    if (std::strcmp(month, kMonths[i]) == 0) m = i + 1;
  // Second 60 allows for a leap second and counts as the first second of the next minute. *seconds
  // is written only after every check has passed.
  if (m < 0 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60 || hour < 0 ||
      minute < 0 || second < 0)
    return false;
  *seconds = daysFromCivil(year, static_cast<unsigned>(m), static_cast<unsigned>(day)) * 86400 +
             hour * 3600 + minute * 60 + second;
  return true;
}

std::string formatHttpDate(std::int64_t seconds) {
  const Civil c = toCivil(seconds);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s, %02u %s %04lld %02u:%02u:%02u GMT", kDays[c.weekday], c.day,
                kMonths[c.month - 1], static_cast<long long>(c.year), c.hour, c.minute, c.second);
  return buf;
}

std::string formatIsoDate(std::int64_t seconds) {
  const Civil c = toCivil(seconds);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04lld-%02u-%02uT%02u:%02u:%02uZ", static_cast<long long>(c.year),
                c.month, c.day, c.hour, c.minute, c.second);
  return buf;
}

std::int64_t nowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace atmossim
