// A small libcurl client for the emulator's tests and benchmark: HTTPS with
// peer and host verification against the CA the emulator wrote, and a signer
// of its own (the plain form of the store's signature), so that the emulator's
// signature check is tested against a second implementation.
#pragma once

#include "atmos_sim.h"

#include <curl/curl.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace simtest {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Response {
  CURLcode curl = CURLE_OK;
  long status = 0;
  std::string body;
  std::string rawHeaders;
  std::map<std::string, std::string> headers;  // names lower-cased, the last line wins

  std::string header(const std::string& name) const;
  int atmosCode() const;  // the Error/Code of the body, 0 when none
};

std::string hmacSignature(const std::string& text, const std::string& secretBase64);
std::string httpDate(std::int64_t secondsFromNow = 0);

class Client {
 public:
  Client(unsigned short port, std::string caFile, std::string uid, std::string secret);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // target: path and query. Adds content-type, x-emc-date and x-emc-uid unless
  // given, then x-emc-signature when `sign`. The body is sent from memory.
  Response send(const std::string& method, const std::string& target, Headers headers = {},
                const char* body = nullptr, std::size_t bodyLength = 0, bool sign = true);
  Response send(const std::string& method, const std::string& target, Headers headers,
                const std::string& body) {
    return send(method, target, std::move(headers), body.data(), body.size());
  }
  // Unsigned, for the control surface.
  Response control(const std::string& method, const std::string& target);

  void setTimeoutMs(long ms) { timeoutMs_ = ms; }
  const std::string& uid() const { return uid_; }

 private:
  unsigned short port_;
  std::string caFile_;
  std::string uid_;
  std::string secret_;
  long timeoutMs_ = 20000;
  CURL* curl_;
};

// The object id in a create answer's "location", "" when there is none.
std::string locationId(const Response& response);

// An emulator on a free port with one user, its CA written into a fresh directory.
struct Emulator {
  static constexpr const char* kUid = "tenant1/user1";
  static constexpr const char* kSecret = "LJLuryj6zs8ste6Y3jTGQp71xq0=";

  explicit Emulator(atmossim::Options options = atmossim::Options());
  ~Emulator();
  Client client(const std::string& uid = kUid, const std::string& secret = kSecret) const;

  std::string dir;
  std::string caFile;
  atmossim::Server server;
  unsigned short port = 0;
};

std::string makeTempDir();

}  // namespace simtest
