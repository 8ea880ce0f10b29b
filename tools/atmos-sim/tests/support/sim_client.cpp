/*
 * Sends HTTPS requests to an emulator on the loopback address, gathers each answer into a
 * Response, and starts and removes such an emulator for a test. Client::send completes and signs
 * the headers, then hands the request to libcurl, whose two collect callbacks fill the Response
 * while the transfer runs. The curl handle lives as long as its Client and is reset before each
 * request, so no option carries over. A Client holds just the port, CA path and credentials, so
 * the Emulator that made it must outlive its requests.
 */
#include "support/sim_client.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <stdexcept>

namespace simtest {

namespace {

std::string lower(std::string s) {
  // The parameter is unsigned char because std::tolower is undefined for the negative values a
  // plain char can hold.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// The name must be passed in lower case. An absent header and an empty one both give "", so send
// asks hasHeader before it adds a default.
std::string headerValue(const Headers& headers, const std::string& name) {
  for (const auto& h : headers)
    if (lower(h.first) == name) return h.second;
  return "";
}

bool hasHeader(const Headers& headers, const std::string& name) {
  for (const auto& h : headers)
    if (lower(h.first) == name) return true;
  return false;
}

size_t collectBody(char* data, size_t size, size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

// Runs once per header line: "Content-Length: 42\r\n" is stored as "content-length" with "42",
// while the status line has no colon and goes to rawHeaders alone. Returning a count other than
// the one received would make libcurl abort the transfer.
size_t collectHeader(char* data, size_t size, size_t count, void* out) {
  Response* r = static_cast<Response*>(out);
  const std::string line(data, size * count);
  r->rawHeaders += line;
  const std::size_t colon = line.find(':');
  if (colon != std::string::npos) {
    std::string value = line.substr(colon + 1);
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n')) value.pop_back();
    const std::size_t start = value.find_first_not_of(' ');
    const std::string name = lower(line.substr(0, colon));
    r->headers[name] = start == std::string::npos ? std::string() : value.substr(start);
    // One allocation for a large body, as a client reading into its own buffer has.
    if (name == "content-length") r->body.reserve(std::strtoull(r->headers[name].c_str(), nullptr, 10));
  }
  return size * count;
}

}  // namespace

std::string Response::header(const std::string& name) const {
  auto it = headers.find(lower(name));
  return it == headers.end() ? std::string() : it->second;
}

int Response::atmosCode() const {
  const std::size_t b = body.find("<Code>");
  const std::size_t e = body.find("</Code>");
  if (b == std::string::npos || e == std::string::npos) return 0;
  // The 6 is the length of "<Code>": in "<Code>1003</Code>" b is 0 and e is 10, so 4 characters,
  // "1003", are converted.
  return std::atoi(body.substr(b + 6, e - b - 6).c_str());
}

std::string hmacSignature(const std::string& text, const std::string& secretBase64) {
  unsigned char key[256];
  // A 28-character secret that ends in one "=" decodes to 21 bytes here, and the loop below brings
  // that down to 20.
  int keyLength = EVP_DecodeBlock(key, reinterpret_cast<const unsigned char*>(secretBase64.data()),
                                  static_cast<int>(secretBase64.size()));
  // EVP_DecodeBlock counts the padding as zero bytes.
  for (std::size_t i = secretBase64.size(); i > 0 && secretBase64[i - 1] == '='; --i) --keyLength;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digestLength = 0;
  HMAC(EVP_sha1(), key, keyLength, reinterpret_cast<const unsigned char*>(text.data()),
       text.size(), digest, &digestLength);
  unsigned char encoded[64];
  const int n = EVP_EncodeBlock(encoded, digest, static_cast<int>(digestLength));
  return std::string(reinterpret_cast<char*>(encoded), static_cast<std::size_t>(n));
}

std::string httpDate(std::int64_t secondsFromNow) {
  const std::time_t t = std::time(nullptr) + static_cast<std::time_t>(secondsFromNow);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

Client::Client(unsigned short port, std::string caFile, std::string uid, std::string secret)
    : port_(port), caFile_(std::move(caFile)), uid_(std::move(uid)), secret_(std::move(secret)),
      curl_(curl_easy_init()) {}

Client::~Client() { curl_easy_cleanup(curl_); }

Response Client::send(const std::string& method, const std::string& target, Headers headers,
                      const char* body, std::size_t bodyLength, bool sign) {
  // Defaults go in before the signing step, so that the signature covers the same headers that are
  // sent.
  if (!hasHeader(headers, "content-type"))
    headers.emplace_back("content-type", "application/octet-stream");
  if (!hasHeader(headers, "x-emc-date")) headers.emplace_back("x-emc-date", httpDate());
  if (!hasHeader(headers, "x-emc-uid")) headers.emplace_back("x-emc-uid", uid_);
  if (sign) {
    std::vector<std::string> lines;
    for (const auto& h : headers) {
      const std::string name = lower(h.first);
      if (name.compare(0, 6, "x-emc-") == 0) lines.push_back(name + ":" + h.second);
    }
    std::sort(lines.begin(), lines.end());
    // Only the path is lower-cased for signing: "/rest/Objects/AB?Meta" is signed as
    // "/rest/objects/ab?Meta", while the URL keeps the target as given.
    std::string resource = target.substr(0, target.find('?'));
    resource = lower(resource);
    if (target.find('?') != std::string::npos) resource += target.substr(target.find('?'));
    std::string text = method + "\n" + headerValue(headers, "content-type") + "\n" +
                       headerValue(headers, "range") + "\n" + headerValue(headers, "date") +
                       "\n" + resource;
    for (const std::string& l : lines) text += "\n" + l;
    // Added after the signed lines are collected, so the signature is not part of its own text.
    headers.emplace_back("x-emc-signature", hmacSignature(text, secret_));
  }

  Response r;
  // Clears options such as NOBODY from an earlier HEAD, yet keeps open connections for reuse.
  curl_easy_reset(curl_);
  const std::string url = "https://127.0.0.1:" + std::to_string(port_) + target;
  curl_easy_setopt(curl_, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl_, CURLOPT_CAINFO, caFile_.c_str());
  curl_easy_setopt(curl_, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl_, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(curl_, CURLOPT_TIMEOUT_MS, timeoutMs_);
  curl_easy_setopt(curl_, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, collectBody);
  curl_easy_setopt(curl_, CURLOPT_WRITEDATA, &r.body);
  curl_easy_setopt(curl_, CURLOPT_HEADERFUNCTION, collectHeader);
  curl_easy_setopt(curl_, CURLOPT_HEADERDATA, &r);
  if (method == "HEAD") {
    curl_easy_setopt(curl_, CURLOPT_NOBODY, 1L);
  } else {
    curl_easy_setopt(curl_, CURLOPT_CUSTOMREQUEST, method.c_str());
  }
  if (method == "POST" || method == "PUT") {
    // libcurl does not copy this buffer, so the body must stay valid until the transfer ends. A
    // null pointer would make libcurl ask a read callback for data, hence the "".
    curl_easy_setopt(curl_, CURLOPT_POSTFIELDS, body ? body : "");
    curl_easy_setopt(curl_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(bodyLength));
  }
  // An "Expect:" line without a value stops libcurl from sending "Expect: 100-continue" and
  // waiting for the reply.
  curl_slist* list = curl_slist_append(nullptr, "Expect:");
  for (const auto& h : headers) {
    // libcurl sends an empty header only when it is written "name;", since "name:" would remove
    // it.
    const std::string line = h.second.empty() ? h.first + ";" : h.first + ": " + h.second;
    list = curl_slist_append(list, line.c_str());
  }
  curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, list);
  r.curl = curl_easy_perform(curl_);
  curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &r.status);
  curl_slist_free_all(list);
  return r;
}

Response Client::control(const std::string& method, const std::string& target) {
  // The explicit empty x-emc-uid keeps send from filling in the client's own uid.
  return send(method, target, {{"x-emc-uid", ""}}, nullptr, 0, false);
}

std::string locationId(const Response& response) {
  const std::string prefix = "/rest/objects/";
  const std::string location = response.header("location");
  // "/rest/objects/abc" gives "abc"; an absent location or an absolute URL fails the comparison
  // and gives "".
  if (location.compare(0, prefix.size(), prefix) != 0) return "";
  return location.substr(prefix.size());
}

std::string makeTempDir() {
  std::string pattern =
      (std::filesystem::temp_directory_path() / "atmos-sim-test-XXXXXX").string();
  // mkdtemp overwrites the X characters in place, so it needs the string's own writable buffer.
  if (!mkdtemp(&pattern[0])) throw std::runtime_error("mkdtemp failed");
  return pattern;
}

Emulator::Emulator(atmossim::Options options) : dir(makeTempDir()) {
  caFile = dir + "/cacert.pem";
  // The path must be set before the start, which receives the options and answers the port that
  // clients use.
  options.caCertFile = caFile;
  if (options.users.empty()) options.users.push_back({kUid, kSecret});
  port = server.start(options);
}

Emulator::~Emulator() {
  server.stop();
  // With an error code, remove_all reports file system errors without throwing, as a destructor
  // must not let an exception escape.
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

Client Emulator::client(const std::string& uid, const std::string& secret) const {
  return Client(port, caFile, uid, secret);
}

}  // namespace simtest
